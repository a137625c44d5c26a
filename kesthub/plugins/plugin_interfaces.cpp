/*
 * Serves the numbered member calls on plug-in records and on the repository. The two kStubTable
 * arrays pair a member id with a stub, which reads its argument from the request if it takes one,
 * calls the object and, Flush aside, writes the answer as a reply block. Texts, numbers and flags
 * travel by value, while records and enumerators travel as object ids that WriteObjectReply
 * registers. The factories near the end build the views behind FamiliesStub and PluginsStub.
 */
#include "plugins/plugin_interfaces.h"

#include <string>

#include "boundary/fast_reply.h"
#include "boundary/object_ids.h"
#include "core/error.h"
#include "enumerators/enumerator_interfaces.h"
#include "global/global_stubs.h"
#include "interfaces/served_face.h"
#include "interfaces/interface_cast.h"

namespace Kestrum {

using Processor::InterfaceRef;
using Processor::RefObject;
using Processor::ResultRef;
using Processor::Served;

namespace {

Kestrum::PluginInformation* Record(RefObject* object) {
  return Served<Kestrum::PluginInformation, Processor::PluginInformation>(object);
}

Kestrum::PluginRepository* Repository(RefObject* object) {
  return Served<Kestrum::PluginRepository, Processor::PluginRepository>(object);
}

// The object is registered in the object table only for a reply that
// carries it, and its id is let go again when the reply cannot be built.
void WriteObjectReply(const InterfaceRef& object, KestrumTaggedBlock** reply) {
  if (reply == nullptr) return;
  // An empty object is answered with this zero pair and registers nothing.
  KestrumObjectRef id{0, 0};
  if (!object.Empty()) id = RegisterObjectId(object);
  try {
    WriteFastObjectReply(id, reply);
  } catch (...) {
    DestroyObjectId(id);
    throw;
  }
}

// A client is handed the enumerator's marshaller when it has one, so the
// elements travel in batches; otherwise the enumerator itself.
void WriteEnumeratorReply(const ResultRef<Enumerator>& enumerator, KestrumTaggedBlock** reply) {
  // Tested here as well as in WriteObjectReply, so that no marshaller is asked for when there is
  // no reply to carry it.
  if (reply == nullptr) return;
  InterfaceRef object;
  if (enumerator) {
    object = enumerator->GetInterface(EnumeratorMarshaller::kInterfaceId);
    if (object.Empty()) object = Processor::MakeInterfaceRef<Enumerator>(enumerator.get());
  }
  WriteObjectReply(object, reply);
}

// The getter is a template argument, so each instance is a plain function with the signature the
// table rows need.
template <bool (Kestrum::PluginInformation::*kGetter)() const>
void BoolStub(RefObject* object, const void*, uint32_t, KestrumTaggedBlock** reply) {
  WriteFastBoolReply((Record(object)->*kGetter)(), reply);
}

// The number is sent as 32 unsigned bits, so a negative version keeps its bit pattern: -1 goes out
// as 0xffffffff.
template <typename N, N (Kestrum::PluginInformation::*kGetter)() const>
void NumberStub(RefObject* object, const void*, uint32_t, KestrumTaggedBlock** reply) {
  WriteFastNumberReply(static_cast<uint32_t>((Record(object)->*kGetter)()), reply);
}

void NameStub(RefObject* object, const void*, uint32_t, KestrumTaggedBlock** reply) {
  WriteFastNarrowTextReply(Record(object)->GetName(), reply);
}

void PathStub(RefObject* object, const void*, uint32_t, KestrumTaggedBlock** reply) {
  WriteFastStringReply(Record(object)->GetPath(), reply);
}

void GetValueStub(RefObject* object, const void* request, uint32_t size,
                  KestrumTaggedBlock** reply) {
  const std::u16string name = ReadWideTextArgument(request, size);
  // The length is passed along, so the name needs no terminator. A name the record does not have
  // gives an empty variant, which is sent as an ordinary reply and not as an error.
  Processor::Variant value =
      Record(object)->GetValue(Processor::String(name.data(), static_cast<int32_t>(name.size())));
  WriteFastVariantReply(value, reply);
  value.Clear();
}

void FamiliesStub(RefObject* object, const void*, uint32_t, KestrumTaggedBlock** reply) {
  WriteEnumeratorReply(Record(object)->FamiliesEnumerator(), reply);
}

void FindPluginStub(RefObject* object, const void* request, uint32_t size,
                    KestrumTaggedBlock** reply) {
  const std::string_view name = ReadNarrowTextArgument(request, size);
  // This local reference holds the record until its reply has been written, even if the repository
  // lets it go meanwhile.
  const ResultRef<Kestrum::PluginInformation> record =
      Repository(object)->FindPlugin(std::string(name));
  // No match is a normal answer, the zero object id, so a client has to test the id and not wait
  // for an error.
  WriteObjectReply(record ? Processor::MakeInterfaceRef<Kestrum::PluginInformation>(record.get())
                          : InterfaceRef(),
                   reply);
}

void PluginsStub(RefObject* object, const void*, uint32_t, KestrumTaggedBlock** reply) {
  WriteEnumeratorReply(Repository(object)->GetPlugins(), reply);
}

// Flush answers nothing: the dispatcher reports the call as served.
void FlushStub(RefObject* object, const void*, uint32_t, KestrumTaggedBlock**) {
  Repository(object)->Reload();
}

using Info = Kestrum::PluginInformation;

}  // namespace

// Rows must stay in ascending unsigned order: 0xa3ada48f belongs after 0x6ae6df01, although it
// would be negative as a signed number. A new member also needs the array bound raised both here
// and in the class.
const Processor::StubEntry PluginInformation::kStubTable[9] = {
    {0x0c7f3e1a, &BoolStub<&Info::AttachToExistingProcess>},
    {0x3d7178fe, &BoolStub<&Info::RunInSeparateProcess>},
    {0x6ae6df01, &NumberStub<int32_t, &Info::GetMajorVersion>},
    {0xa3ada48f, &NameStub},
    {0xaa6650bf, &PathStub},
    {0xb15a35d5, &GetValueStub},
    {0xd9ce9e3e, &NumberStub<int32_t, &Info::GetMinorVersion>},
    {0xdb38486a, &NumberStub<uint32_t, &Info::GetId>},
    {0xdbaf63fe, &FamiliesStub},
};

const Processor::StubEntry PluginRepository::kStubTable[3] = {
    {0x7bb7fdfd, &FindPluginStub},
    {0xbe60b725, &PluginsStub},
    {0xd35d22a5, &FlushStub},
};

}  // namespace Kestrum

namespace Processor {

ResultRef<Kestrum::Enumerator> PluginInformation::FamiliesEnumerator() {
  using Families = Kestrum::Elements<TIdentifier>;
  // The cursor holds bare pointers into families_. They stay good because the view is given this
  // record to hold and the list does not change once the record is filled. With no families both
  // pointers are equal and the walk is at its end from the start.
  return Kestrum::ListView<Families>::Make(
      this, Kestrum::ArrayCursor<std::string>(families_.data(),
                                              families_.data() + families_.size()));
}

// The view and its cursor each get the repository, the cursor through a counted reference of its
// own. The cursor steps to the first record while it is being built, so an empty repository gives
// an enumerator that is already at its end.
ResultRef<Kestrum::Enumerator> PluginRepository::GetPlugins() {
  return Kestrum::ListView<Kestrum::PluginElements, Kestrum::PluginRecordCursor>::Make(
      this, Kestrum::PluginRecordCursor(ResultRef<PluginRepository>(this)));
}

}  // namespace Processor

// Counterpart of the extern line in plugin_interfaces.h: the empty first argument puts the code
// for this element type here, so it must appear in one source file only.
KESTHUB_TYPED_ENUMERATORS(, Kestrum::PluginElements)

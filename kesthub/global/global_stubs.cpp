/*
 * Serves member calls that arrive as raw request blocks: a stub turns the root object into its
 * interface with Served, reads what arguments there are, calls the member and writes the result as
 * a reply block. Strings travel in the reply itself; a version object is entered in the object
 * table and the reply carries its id. A dispatcher finds the stub by member id in the kStubTable
 * of the object's interface.
 */
#include "global/global_stubs.h"

#include <cstring>

#include "boundary/error_block.h"
#include "boundary/fast_reply.h"
#include "boundary/object_ids.h"
#include "core/error.h"
#include "global/file_version.h"
#include "global/global_members.h"
#include "global/global_services.h"
#include "interfaces/served_face.h"

namespace Kestrum {

using Processor::InterfaceRef;
using Processor::RefObject;
using Processor::ResultRef;
using Processor::Served;

namespace {

template <Processor::String (FileVersion::*kGetter)()>
void StringGetterStub(RefObject* object, const void*, uint32_t, KestrumTaggedBlock** reply) {
  const Processor::String text = (Served<FileVersion, FileVersionImpl>(object)->*kGetter)();
  WriteFastStringReply(text, reply);
}

// The result is registered in the object table only for a reply that
// carries it; the counted result is let go either way.
void WriteVersionReply(const ResultRef<FileVersion>& made, KestrumTaggedBlock** reply) {
  // By now the member has run, so a caller without a reply slot still gets the call's effect, and
  // no id is registered that nobody could release.
  if (reply == nullptr) return;
  KestrumObjectRef id{0, 0};
  if (made) id = RegisterObjectId(Processor::MakeInterfaceRef<FileVersion>(made.get()));
  try {
    WriteFastObjectReply(id, reply);
  } catch (...) {
    // The caller will not learn the id, so the table entry would hold the version for good.
    DestroyObjectId(id);
    throw;
  }
}

void CreateFileVersionStub(RefObject* object, const void* request, uint32_t size,
                           KestrumTaggedBlock** reply) {
  // Throws on a malformed request before the service is called. The view owns no text, hence the
  // string built for the call.
  const std::string_view text = ReadNarrowTextArgument(request, size);
  WriteVersionReply(Served<GlobalCreateFileVersion, GlobalCreateFileVersionImpl>(object)->CreateFileVersion(std::string(text)),
                    reply);
}

void CreateDefaultFileVersionStub(RefObject* object, const void*, uint32_t,
                                  KestrumTaggedBlock** reply) {
  WriteVersionReply(Served<GlobalCreateDefaultFileVersion, GlobalCreateDefaultFileVersionImpl>(object)->CreateDefaultFileVersion(),
                    reply);
}

}  // namespace

// Sorted by member id, as the dispatcher searches them.
const Processor::StubEntry FileVersion::kStubTable[4] = {
    {kFileVersionMinorId, &StringGetterStub<&FileVersion::Minor>},
    {kFileVersionBuildId, &StringGetterStub<&FileVersion::Build>},
    {kFileVersionDisplayNameId, &StringGetterStub<&FileVersion::DisplayName>},
    {kFileVersionMajorId, &StringGetterStub<&FileVersion::Major>},
};
// Having a kStubTable is what makes GlobalServiceAnswer build a dispatcher for the service itself
// instead of passing on the Global object's.
const Processor::StubEntry GlobalCreateFileVersion::kStubTable[1] = {
    {kCreateFileVersionId, &CreateFileVersionStub},
};
const Processor::StubEntry GlobalCreateDefaultFileVersion::kStubTable[1] = {
    {kCreateDefaultFileVersionId, &CreateDefaultFileVersionStub},
};

// From the member lists, in their ascending member-id order.
constinit const std::array<Processor::StubEntry, 4> Logon::kStubTable =
    Processor::Fast::StubRows<Members::LogonMembers::List>();
// constinit rejects a table that would need run-time initialization, so the rows are in place
// before dynamic initializers run.
constinit const std::array<Processor::StubEntry, 1> GlobalCreateLogon::kStubTable =
    Processor::Fast::StubRows<Members::GlobalCreateLogonMembers::List>();
constinit const std::array<Processor::StubEntry, 1> GlobalGetGlobalInstance::kStubTable =
    Processor::Fast::StubRows<Members::GlobalGetGlobalInstanceMembers::List>();
constinit const std::array<Processor::StubEntry, 1> ObjectInfo::kStubTable =
    Processor::Fast::StubRows<Members::ObjectInfoMembers::List>();
constinit const std::array<Processor::StubEntry, 1> GlobalIsMemberOf::kStubTable =
    Processor::Fast::StubRows<Members::GlobalIsMemberOfMembers::List>();

}  // namespace Kestrum

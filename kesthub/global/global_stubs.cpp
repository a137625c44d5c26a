#include "global/global_stubs.h"

#include <atomic>
#include <cstring>
#include <typeinfo>

#include "bus/error_block.h"
#include "bus/fast_reply.h"
#include "bus/object_ids.h"
#include "core/error.h"
#include "global/file_version.h"
#include "global/global_services.h"

namespace Kestrum {

using Processor::InterfaceRef;
using Processor::RefObject;
using Processor::ResultRef;

namespace {

[[noreturn]] void ThrowCorruptedRequest() {
  ::ThrowError(kErrorCorruptedPacket, u"Corrupted packet has been received.");
}

// The dispatcher serves the object's root part; the stubs need the
// interface they call. An object of this library's own class Impl is found
// by its table alone: under the Itanium ABI every object with that table
// has the same offset from its RefObject part to I, and a table of this
// library cannot be unloaded from under its own code. Other objects go
// through dynamic_cast every time.
template <typename I, typename Impl>
I* Served(RefObject* object) {
  static std::atomic<uint64_t> known{0};  // table | offset << 32
  const auto table = reinterpret_cast<uintptr_t>(*reinterpret_cast<void* const*>(object));
  const uint64_t seen = known.load(std::memory_order_acquire);
  if (seen != 0 && static_cast<uint32_t>(seen) == table) {
    return reinterpret_cast<I*>(reinterpret_cast<char*>(object) +
                                static_cast<int32_t>(static_cast<uint32_t>(seen >> 32)));
  }
  auto* face = dynamic_cast<I*>(object);
  if (face == nullptr) ::ThrowNullReference();
  if (typeid(*object) == typeid(Impl)) {
    const auto offset = static_cast<int32_t>(reinterpret_cast<char*>(face) -
                                             reinterpret_cast<char*>(object));
    known.store(static_cast<uint32_t>(table) | uint64_t{static_cast<uint32_t>(offset)} << 32,
                std::memory_order_release);
  }
  return face;
}

template <Processor::String (FileVersion::*kGetter)()>
void StringGetterStub(RefObject* object, const void*, uint32_t, KestrumTaggedBlock** reply) {
  const Processor::String text = (Served<FileVersion, FileVersionImpl>(object)->*kGetter)();
  WriteFastStringReply(text, reply);
}

// The result is registered in the object table only for a reply that
// carries it; the counted result is let go either way.
void WriteVersionReply(const ResultRef<FileVersion>& made, KestrumTaggedBlock** reply) {
  if (reply == nullptr) return;
  KestrumObjectRef id{0, 0};
  if (made) id = RegisterObjectId(Processor::MakeInterfaceRef<FileVersion>(made.get()));
  try {
    WriteFastObjectReply(id, reply);
  } catch (...) {
    DestroyObjectId(id);
    throw;
  }
}

void CreateFileVersionStub(RefObject* object, const void* request, uint32_t size,
                           KestrumTaggedBlock** reply) {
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

std::string_view ReadNarrowTextArgument(const void* request, uint32_t size) {
  if (request == nullptr || size < kFastTextAt) ThrowCorruptedRequest();
  const auto* bytes = static_cast<const uint8_t*>(request);
  uint32_t length;
  std::memcpy(&length, bytes + kFastArgumentsAt, sizeof length);
  if (length > size - kFastTextAt) ThrowCorruptedRequest();
  return {reinterpret_cast<const char*>(bytes + kFastTextAt), length};
}

// Sorted by member id, as the dispatcher searches them.
const Processor::StubEntry FileVersion::kStubTable[4] = {
    {kFileVersionMinorId, &StringGetterStub<&FileVersion::Minor>},
    {kFileVersionBuildId, &StringGetterStub<&FileVersion::Build>},
    {kFileVersionDisplayNameId, &StringGetterStub<&FileVersion::DisplayName>},
    {kFileVersionMajorId, &StringGetterStub<&FileVersion::Major>},
};
const Processor::StubEntry GlobalCreateFileVersion::kStubTable[1] = {
    {kCreateFileVersionId, &CreateFileVersionStub},
};
const Processor::StubEntry GlobalCreateDefaultFileVersion::kStubTable[1] = {
    {kCreateDefaultFileVersionId, &CreateDefaultFileVersionStub},
};

}  // namespace Kestrum

#include "global/global_stubs.h"

#include <cstring>

#include "boundary/error_block.h"
#include "boundary/fast_reply.h"
#include "boundary/object_ids.h"
#include "core/error.h"
#include "global/file_version.h"
#include "global/global_services.h"
#include "interfaces/served_face.h"

namespace Kestrum {

using Processor::InterfaceRef;
using Processor::RefObject;
using Processor::ResultRef;
using Processor::Served;

namespace {

[[noreturn]] void ThrowCorruptedRequest() {
  ::ThrowError(kErrorCorruptedPacket, u"Corrupted packet has been received.");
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

std::u16string ReadWideTextArgument(const void* request, uint32_t size) {
  if (request == nullptr || size < kFastTextAt) ThrowCorruptedRequest();
  const auto* bytes = static_cast<const uint8_t*>(request);
  uint32_t count;
  std::memcpy(&count, bytes + kFastArgumentsAt, sizeof count);
  if (count > (size - kFastTextAt) / 2) ThrowCorruptedRequest();
  std::u16string text(count, u'\0');
  if (count != 0) std::memcpy(text.data(), bytes + kFastTextAt, size_t{count} * 2);
  return text;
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

/*
 * Reads archive members as byte streams through entry points bound by name from a library loaded
 * at run time. Bound or Loaded makes the stream, OpenExt or OpenArchive opens it and FinishOpen
 * judges the result, so a failed load or open ends as an error recorded on a stream that is still
 * returned. A recorded error then stops Read, Write, Rewind and Size before they reach the
 * library. The opens also take a session handle from ResourceDataFiles, whose process-wide object
 * lives until an unload step deletes it. OpenResourceFile and ResourceDataFile::Open turn a stream
 * with an error into null.
 */
#include "platform/resource_file_stream.h"

#include <algorithm>
#include <new>

#include "core/error.h"
#include "core/library_startup.h"
#include "platform/resource_file_hook.h"
#include "platform/resource_loader.h"

namespace Processor {
namespace {

// The resource library's reason for the last failed open on this thread.
ErrorRecordRef LastOpenFailure(GetResourceFileErrorApiFn error) {
  if (error == nullptr) return nullptr;
  uint8_t buffer[RESOURCE_ERROR_BUFFER_SIZE] = {};
  // Handle 0 is passed because a failed open leaves no file to ask about; FailFromLibrary passes
  // the stream's own handle instead.
  if (!error(0, buffer)) return nullptr;
  return ErrorRecord::Deserialize(buffer, sizeof buffer);
}

ErrorRecordRef WithSubError(ErrorRecordRef record, const ErrorRecordRef& sub) {
  // An empty `sub` leaves the record as it was made, so callers may pass a reason they do not
  // have.
  if (sub) SetSubError(record, sub.get());
  return record;
}

}  // namespace

// --- Data-file sessions -------------------------------------------------

ResourceDataFiles::~ResourceDataFiles() {
  // The session is closed before the module is released, since close_ points into that library's
  // code.
  if (handle_ != 0 && close_ != nullptr) close_(handle_);
  module_.reset();
  DeleteCriticalSection(&lock_);
}

RESOURCE_HANDLE ResourceDataFiles::Handle() noexcept {
  // The lock covers loading, binding and opening together, so two threads on first use cannot open
  // two sessions and lose one of the handles.
  EnterCriticalSection(&lock_);
  if (handle_ == 0) {
    try {
      // A loaded module is kept, so a retry after init_ answered 0 calls init_ again without
      // loading or binding a second time.
      if (!module_) {
        module_ = LoadResourceDll();
        if (module_) {
          init_ = BindResourceEntry<InitResourceDataFileApiFn>(*module_, "InitResourceDataFileApi");
          close_ =
              BindResourceEntry<CloseResourceDataFileApiFn>(*module_, "CloseResourceDataFileApi");
        }
      }
      if (init_ != nullptr) handle_ = init_();
    } catch (...) {
      // No library: the opens take 0, and the next use tries again.
    }
  }
  const RESOURCE_HANDLE handle = handle_;
  LeaveCriticalSection(&lock_);
  return handle;
}

namespace {

// Kept apart from the static in ProcessDataFileHandle, so that the unload step can set it to null
// and later calls see that.
ResourceDataFiles* processDataFiles = nullptr;

void CloseProcessDataFiles() {
  delete processDataFiles;
  processDataFiles = nullptr;
}

ResourceDataFiles* MakeProcessDataFiles() noexcept {
  // On a failed allocation the static in ProcessDataFileHandle holds null from then on, and later
  // calls answer 0 without trying again.
  auto* files = new (std::nothrow) ResourceDataFiles();
  processDataFiles = files;
  if (files != nullptr) RegisterUnloadStep("resource data files", &CloseProcessDataFiles);
  return files;
}

}  // namespace

RESOURCE_HANDLE ProcessDataFileHandle() noexcept {
  // Never destroyed by the exit: the unload step frees it.
  static ResourceDataFiles* const made = MakeProcessDataFiles();
  // `made` only tells that construction succeeded. After the unload step it still holds the old
  // address, so the object is taken from processDataFiles, which that step sets to null.
  ResourceDataFiles* files = made != nullptr ? processDataFiles : nullptr;
  return files != nullptr ? files->Handle() : 0;
}

// --- Streams --------------------------------------------------------------

ResourceFileStream::ResourceFileStream(std::unique_ptr<LoadedModule> module) noexcept
    : module_(std::move(module)) {}

ResourceFileStream::~ResourceFileStream() {
  // The file is closed while module_ still holds the library that close_ belongs to.
  if (file_ != 0 && close_ != nullptr) close_(file_);
  module_.reset();
}

// Needs a module, which is why Bound returns early without one. An entry point the library lacks
// stays null, and its users test for that before calling.
void ResourceFileStream::BindCommon() {
  close_ = BindResourceEntry<CloseResourceFileApiFn>(*module_, "CloseResourceFileApi");
  rewind_ = BindResourceEntry<RewindResourceFileApiFn>(*module_, "RewindResourceFileApi");
  size_ = BindResourceEntry<SizeResourceFileApiFn>(*module_, "SizeResourceFileApi");
  read_ = BindResourceEntry<ReadResourceFileApiFn>(*module_, "ReadResourceFileApi");
  error_ = BindResourceEntry<GetResourceFileErrorApiFn>(*module_, "GetResourceFileErrorApi");
}

void ResourceFileStream::FinishOpen() {
  // The handle alone decides; what the open call returned is not looked at. A missing open
  // function also ends here, because file_ is then still 0.
  if (file_ != 0) return;
  SetError(WithSubError(MakeError(kResourceNotOpenedLineTag, kErrorResourceOpen),
                        LastOpenFailure(error_)));
}

namespace {

// The resource library could not be loaded; its load error is the cause.
ErrorRecordRef MissingLibraryRecord(const ErrorRecordRef& cause) {
  return WithSubError(MakeError(kResourceDllMissingLineTag, kErrorResourceOpen), cause);
}

}  // namespace

std::unique_ptr<ResourceFileStream> ResourceFileStream::Bound(
    std::unique_ptr<LoadedModule> module) {
  std::unique_ptr<ResourceFileStream> stream(new ResourceFileStream(std::move(module)));
  if (!stream->module_) {
    stream->SetError(MissingLibraryRecord(nullptr));
    return stream;
  }
  stream->BindCommon();
  return stream;
}

std::unique_ptr<ResourceFileStream> ResourceFileStream::Loaded() {
  std::unique_ptr<LoadedModule> module;
  try {
    module = LoadResourceDll();
  } catch (const Common::Error& e) {
    // The load error becomes the sub-error of a stream, so callers get an object that explains
    // itself instead of an exception. Exceptions of other types pass through.
    std::unique_ptr<ResourceFileStream> stream(new ResourceFileStream(nullptr));
    stream->SetError(MissingLibraryRecord(e.Record()));
    return stream;
  }
  return Bound(std::move(module));
}

void ResourceFileStream::OpenExt(const std::u16string& libraryPath, const char* member,
                                 RESOURCE_HANDLE dataFile) {
  // An error at this point means there is no module, so module_ must not be dereferenced below.
  if (StreamHasError(*this)) return;
  auto open = BindResourceEntry<OpenResourceFileExtApiFn>(*module_, "OpenResourceFileExtApi");
  // A null member is passed on as an empty name. The result arrives through file_, which
  // FinishOpen then examines.
  if (open != nullptr) open(&file_, libraryPath.c_str(), member != nullptr ? member : "", dataFile);
  FinishOpen();
}

std::unique_ptr<ResourceFileStream> ResourceFileStream::OpenAppendedWith(
    std::unique_ptr<LoadedModule> module, const std::u16string& libraryPath, const char* member,
    RESOURCE_HANDLE dataFile) {
  std::unique_ptr<ResourceFileStream> stream = Bound(std::move(module));
  stream->OpenExt(libraryPath, member, dataFile);
  return stream;
}

std::unique_ptr<ResourceFileStream> ResourceFileStream::OpenAppended(
    const std::u16string& libraryPath, const char* member, RESOURCE_HANDLE dataFile) {
  std::unique_ptr<ResourceFileStream> stream = Loaded();
  stream->OpenExt(libraryPath, member, dataFile);
  return stream;
}

std::unique_ptr<ResourceFileStream> ResourceFileStream::OpenArchive(
    const std::u16string& archivePath, const char16_t* member, RESOURCE_HANDLE dataFile) {
  std::unique_ptr<ResourceFileStream> stream = Loaded();
  if (StreamHasError(*stream)) return stream;
  auto open =
      BindResourceEntry<OpenResourceFileZipApiFn>(*stream->module_, "OpenResourceFileZipApi");
  if (open != nullptr) {
    open(&stream->file_, archivePath.c_str(), member != nullptr ? member : u"", dataFile);
  }
  stream->FinishOpen();
  return stream;
}

// Falls back to a new record when the entry point is missing, the call answers false or the bytes
// do not deserialize. Each path records an error, so the stream refuses what follows.
void ResourceFileStream::FailFromLibrary(uint64_t lineTag, uint32_t fallbackCode) {
  if (error_ != nullptr) {
    uint8_t buffer[RESOURCE_ERROR_BUFFER_SIZE] = {};
    if (error_(file_, buffer)) {
      ErrorRecordRef record = ErrorRecord::Deserialize(buffer, sizeof buffer);
      if (record) {
        SetError(std::move(record));
        return;
      }
    }
  }
  SetError(MakeError(lineTag, fallbackCode));
}

void ResourceFileStream::Read(void* buffer, uint32_t size, uint32_t& count) {
  // `count` is a limit on the way in and the result on the way out: size 8 with count 4 asks for 4
  // bytes. It is cleared straight after, so that the early returns report no bytes.
  const uint32_t wanted = std::min(size, count);
  count = 0;
  if (StreamHasError(*this)) return;
  if (read_ == nullptr) {
    SetError(MakeError(kResourceReadLineTag, kErrorStreamRead));
    return;
  }
  DWORD got = 0;
  const BOOL ok = read_(file_, buffer, wanted, &got);
  // The library writes no more than it was given room for; a count above
  // that is a fault of its own, not bytes to trust.
  if (got > wanted) {
    SetError(MakeError(kResourceReadLineTag, kErrorStreamRead));
    return;
  }
  // Set before the failure is recorded, so a read that fails part-way still reports the bytes it
  // delivered.
  count = got;
  if (!ok) FailFromLibrary(kResourceReadLineTag, kErrorStreamRead);
}

void ResourceFileStream::Write(const void*, uint32_t, uint32_t& count) {
  count = 0;
  if (StreamHasError(*this)) return;
  SetError(MakeError(kResourceWriteLineTag, kErrorStreamUnsupported));
}

bool ResourceFileStream::Rewind() {
  if (StreamHasError(*this)) return false;
  if (rewind_ != nullptr && rewind_(file_)) return true;
  FailFromLibrary(kResourceRewindLineTag, kErrorResourceRewind);
  return false;
}

uint64_t ResourceFileStream::Size() {
  if (StreamHasError(*this)) return 0;
  // An empty member also gives 0, so a caller tells it from a failure by the stream's error.
  ULONGLONG size = 0;
  if (size_ != nullptr && size_(file_, &size)) return size;
  FailFromLibrary(kResourceSizeLineTag, kErrorStreamRead);
  return 0;
}

// --- Opening ----------------------------------------------------------------

std::unique_ptr<ByteStream> OpenResourceFile(const char* member) noexcept {
  try {
    std::unique_ptr<ResourceFileStream> stream =
        ResourceFileStream::OpenAppended(ResourceArchiveFile(), member, ProcessDataFileHandle());
    // The stream and its error are dropped here; callers of the hook learn only that the open
    // failed.
    if (StreamHasError(*stream)) return nullptr;
    return stream;
  } catch (...) {
    // Memory ran out: the member cannot be opened.
    return nullptr;
  }
}

std::unique_ptr<ResourceFileStream> ResourceDataFile::Open(const char16_t* member) {
  static constexpr char16_t kDefaultMember[] = u"kesthub.xml";
  // The first Open starts the session and later ones reuse it. If it could not be started, 0 is
  // passed and the open is tried all the same.
  std::unique_ptr<ResourceFileStream> stream = ResourceFileStream::OpenArchive(
      path_, member != nullptr ? member : kDefaultMember, dataFiles_.Handle());
  if (StreamHasError(*stream)) return nullptr;
  return stream;
}

std::unique_ptr<ResourceDataFile> OpenResourceDataFile(const std::u16string& archivePath) {
  return std::make_unique<ResourceDataFile>(archivePath);
}

void InstallResourceFileHook() noexcept { SetOpenResourceFileHook(&OpenResourceFile); }

}  // namespace Processor

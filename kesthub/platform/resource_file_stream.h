// Members of resource archives as byte streams, read through the resource
// library: those of the archive appended to this library (the message table
// "kesthub.msg" at start-up, through the resource-file hook) and those of
// archive files named by path (the module descriptor "ifx_module.xml").
#pragma once

#include <memory>
#include <string>

#include "core/critical_section.h"
#include "platform/byte_stream.h"
#include "platform/loaded_module.h"
#include "siblings/resource/resource.h"

namespace Processor {

// Error codes and line tags of resource streams (area 0x0004xxxx).
constexpr uint32_t kErrorResourceOpen = 0x40011;
constexpr uint32_t kErrorResourceRewind = 0x40005;
constexpr uint64_t kResourceNotOpenedLineTag = 0x69d109cab3e2bac0;
constexpr uint64_t kResourceDllMissingLineTag = 0x69d109cab3e2bab3;
constexpr uint64_t kResourceReadLineTag = 0x69d109cab3e2baf5;
constexpr uint64_t kResourceRewindLineTag = 0x69d109cab3e2bae4;
constexpr uint64_t kResourceSizeLineTag = 0x69d109cab3e2baeb;
constexpr uint64_t kResourceWriteLineTag = 0x69d109cab3e2bace;

// A data-file session of the resource library: its own reference to the
// library and a handle made by InitResourceDataFileApi. Owned by its holder
// (the process-wide one is freed at unload); Handle may be called from any
// thread.
class ResourceDataFiles {
 public:
  ResourceDataFiles() noexcept { InitializeCriticalSection(&lock_); }
  ResourceDataFiles(const ResourceDataFiles&) = delete;
  ResourceDataFiles& operator=(const ResourceDataFiles&) = delete;
  // Closes the session when both it and the close function exist, then
  // unloads the library.
  ~ResourceDataFiles();

  // The session handle, loading the library and opening the session on the
  // first call; while it is 0 every call tries again. 0 is a handle the
  // opens accept, so a failure here only costs the session.
  RESOURCE_HANDLE Handle() noexcept;

 private:
  CRITICAL_SECTION lock_;
  std::unique_ptr<LoadedModule> module_;
  InitResourceDataFileApiFn init_ = nullptr;
  CloseResourceDataFileApiFn close_ = nullptr;
  RESOURCE_HANDLE handle_ = 0;
};

// The handle of the process-wide session, made on first use and closed at
// unload; 0 while there is none.
RESOURCE_HANDLE ProcessDataFileHandle() noexcept;

// A read-only stream over one archive member, read whole by the resource
// library when opened. A stream whose open failed carries error 0x40011 and
// refuses every operation. Owns its reference to the resource library and
// its file handle; one user and one thread at a time.
class ResourceFileStream : public ByteStream {
 public:
  // A member of the archive appended to the library file `libraryPath`
  // (OpenResourceFileExtApi), loading the resource library for the stream.
  static std::unique_ptr<ResourceFileStream> OpenAppended(const std::u16string& libraryPath,
                                                          const char* member,
                                                          RESOURCE_HANDLE dataFile);
  // A member of the archive file `archivePath` (OpenResourceFileZipApi).
  static std::unique_ptr<ResourceFileStream> OpenArchive(const std::u16string& archivePath,
                                                         const char16_t* member,
                                                         RESOURCE_HANDLE dataFile);
  // The same over a library the caller loaded (tests, and both of the above).
  static std::unique_ptr<ResourceFileStream> OpenAppendedWith(
      std::unique_ptr<LoadedModule> module, const std::u16string& libraryPath, const char* member,
      RESOURCE_HANDLE dataFile);

  // Closes the file when both it and the close function exist, then unloads
  // the library.
  ~ResourceFileStream() override;

  // Reads up to min(size, count) bytes; count 0 at the end of the member.
  void Read(void* buffer, uint32_t size, uint32_t& count) override;
  // Not supported: records 0x4000e unless an error is recorded already.
  void Write(const void* buffer, uint32_t size, uint32_t& count) override;
  // Back to the member's start; false (and an error recorded) on failure.
  bool Rewind();
  // The member's size in bytes; 0 (and an error recorded) on failure.
  uint64_t Size();

 private:
  explicit ResourceFileStream(std::unique_ptr<LoadedModule> module) noexcept;
  // A stream over `module` with its common entry points bound, or carrying
  // 0x40011 when there is no module.
  static std::unique_ptr<ResourceFileStream> Bound(std::unique_ptr<LoadedModule> module);
  // The same, loading the resource library (its load error as the cause).
  static std::unique_ptr<ResourceFileStream> Loaded();
  void BindCommon();
  void OpenExt(const std::u16string& libraryPath, const char* member, RESOURCE_HANDLE dataFile);
  // Opened when the handle is set; else records 0x40011 with the resource
  // library's reason as the sub-error.
  void FinishOpen();
  // The resource library's record of the last failure on this file, or
  // `fallback` when it has none.
  void FailFromLibrary(uint64_t lineTag, uint32_t fallbackCode);

  std::unique_ptr<LoadedModule> module_;
  RESOURCE_HANDLE file_ = 0;
  CloseResourceFileApiFn close_ = nullptr;
  ReadResourceFileApiFn read_ = nullptr;
  RewindResourceFileApiFn rewind_ = nullptr;
  SizeResourceFileApiFn size_ = nullptr;
  GetResourceFileErrorApiFn error_ = nullptr;
};

// A stream over a member of the archive appended to this library, through
// the process-wide session; null when it cannot be opened. Never throws: it
// is the resource-file hook the message table is read through.
std::unique_ptr<ByteStream> OpenResourceFile(const char* member) noexcept;

// An archive file named by path, with a data-file session of its own. Owned
// by its caller; one thread at a time.
class ResourceDataFile {
 public:
  explicit ResourceDataFile(std::u16string archivePath) : path_(std::move(archivePath)) {}
  ResourceDataFile(const ResourceDataFile&) = delete;
  ResourceDataFile& operator=(const ResourceDataFile&) = delete;

  // The member (the resource table "kesthub.xml" when null) as a stream, or
  // null when it cannot be opened.
  std::unique_ptr<ResourceFileStream> Open(const char16_t* member = nullptr);
  const std::u16string& Path() const noexcept { return path_; }

 private:
  std::u16string path_;
  ResourceDataFiles dataFiles_;
};

std::unique_ptr<ResourceDataFile> OpenResourceDataFile(const std::u16string& archivePath);

// Makes OpenResourceFile the process's resource-file hook (start-up).
void InstallResourceFileHook() noexcept;

}  // namespace Processor

// File mappings over shared blocks (shared_block.h) and the process's table
// of views.
#include "win32/file_mapping.h"

#include <sys/mman.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "win32/error.h"
#include "win32/handle_table.h"
#include "win32/no_throw.h"
#include "win32/shared_block.h"
#include "win32/text.h"
#include "win32/waitable.h"

namespace Win32Kernel {
namespace {

// Serves sections of memory that belong to no file, and the views mapped from them. Creating or
// opening a section yields a SharedBlock, which InsertMapping wraps in a FileMapping and puts
// behind a handle. MapViewOfFile resolves that handle, maps part of the block's descriptor and
// records the address in the process-wide ViewTable, which UnmapViewOfFile and VirtualQuery
// consult later. Each recorded view holds its own reference to the section, so closing the handle
// leaves the view usable. The table's mutex guards its map; a FileMapping's own fields stay fixed
// after construction.
constexpr uint64_t kViewOffsetGranularity = 65536;

// A section. A handle can name it, so it answers waits as the core expects,
// and is never signalled. Owned by its handles and its views. Thread-safe.
class FileMapping final : public Waitable {
 public:
  // The size comes from the block's header, not from the caller, so opening an existing section
  // reports the size stored there, whatever was asked for.
  FileMapping(std::unique_ptr<SharedBlock> block, bool writable)
      : Waitable(ObjectKind::kFileMapping, &unusedWord_, false),
        block_(std::move(block)),
        size_(block_->Header()->mappingSize),
        writable_(writable) {}

  AcquireResult TryAcquire(DWORD) override { return AcquireResult::kNotSignalled; }

  int Fd() const { return block_->Fd(); }
  uint64_t Size() const { return size_; }  // checked at open, read once
  bool Writable() const { return writable_; }

 private:
  uint32_t unusedWord_ = 0;
  // Must stay declared before size_: members are initialised in declaration order, and size_ is
  // read through block_ after the constructor's argument has been moved from.
  const std::unique_ptr<SharedBlock> block_;
  const uint64_t size_;
  const bool writable_;
};

// `bytes` is the exact length given to mmap. The same number bounds lookups and is passed to
// munmap, so it must not be changed once the view is recorded.
struct View {
  ObjectRef<FileMapping> mapping;
  size_t bytes;
};

// The views of the process by address. Never destroyed: views may be
// unmapped by other modules' exit code.
class ViewTable {
 public:
  static ViewTable& Instance() {
    static ViewTable* const table = new ViewTable;
    return *table;
  }

  // Answers false when the address is already a key. The old entry then stays, and the caller
  // still has to unmap its new view.
  bool Add(void* address, View view) {
    std::lock_guard<std::mutex> guard(lock_);
    return views_.emplace(reinterpret_cast<uintptr_t>(address), std::move(view)).second;
  }

  // The view that holds `address`: its base and length.
  bool Find(const void* address, uintptr_t& base, size_t& bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto at = reinterpret_cast<uintptr_t>(address);
    // upper_bound gives the first view starting after `at`, so the one before it is the only
    // candidate. With a view at 0x10000 of 0x5000 bytes, 0x12000 steps back to it and matches at
    // distance 0x2000, while 0x15000 is at distance 0x5000 and fails.
    auto it = views_.upper_bound(at);
    if (it == views_.begin()) return false;
    --it;
    if (at - it->first >= it->second.bytes) return false;
    base = it->first;
    bytes = it->second.bytes;
    return true;
  }

  // The view's mapping reference moves to `out`.
  bool Remove(const void* address, View& out) {
    std::lock_guard<std::mutex> guard(lock_);
    // An exact match on the base: an address further inside a view is not found here, though Find
    // accepts it.
    auto it = views_.find(reinterpret_cast<uintptr_t>(address));
    if (it == views_.end()) return false;
    out = std::move(it->second);
    views_.erase(it);
    return true;
  }

 private:
  std::mutex lock_;
  std::map<uintptr_t, View> views_;
};

HANDLE InsertMapping(DWORD status, std::unique_ptr<SharedBlock> block, bool writable) {
  // ERROR_ALREADY_EXISTS counts as success, because the block is then a usable, existing section.
  if (status != ERROR_SUCCESS && status != ERROR_ALREADY_EXISTS) {
    SetLastError(status);
    return nullptr;
  }
  auto* mapping = new (std::nothrow) FileMapping(std::move(block), writable);
  if (mapping == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HANDLE handle = InsertHandle(ObjectRef<KernelObject>::Adopt(mapping));
  // Set after InsertHandle so that the caller sees the status of the block: 0 for a new section,
  // ERROR_ALREADY_EXISTS for one that was there. A null handle leaves the last error untouched.
  if (handle != nullptr) SetLastError(status);
  return handle;
}

HANDLE CreateMapping(HANDLE file, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                     const std::string* name) {
  if (file != INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (protect != PAGE_READWRITE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The high word is widened before the shift; shifting a 32-bit value by 32 would be undefined.
  // High 1 and low 0 give 4 GiB, which the limit below refuses.
  const uint64_t size = (static_cast<uint64_t>(sizeHigh) << 32) | sizeLow;
  if (size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (size > kMaxFileMappingSize) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Records the size without the header's share, while the block itself is requested with
  // kSharedDataOffset added. FileMapping reads this field back as the section's size.
  auto init = [size](SharedHeader& header) { header.mappingSize = size; };
  std::unique_ptr<SharedBlock> block;
  const DWORD status =
      name == nullptr
          ? SharedBlock::CreateUnnamed(SharedKind::kFileMapping, kSharedDataOffset + size, init,
                                       block)
          : SharedBlock::Open(*name, SharedKind::kFileMapping, true, kSharedDataOffset + size,
                              init, block);
  return InsertMapping(status, std::move(block), true);
}

}  // namespace
}  // namespace Win32Kernel

using namespace Win32Kernel;

WIN32_API HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect,
                                    DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCSTR name) {
  return NoThrow<HANDLE>(nullptr, [&]() -> HANDLE {
    // An empty name is treated like none and makes an unnamed section.
    if (name == nullptr || name[0] == 0) {
      return CreateMapping(file, protect, maximumSizeHigh, maximumSizeLow, nullptr);
    }
    const std::string narrow(name);
    return CreateMapping(file, protect, maximumSizeHigh, maximumSizeLow, &narrow);
  });
}

WIN32_API HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect,
                                    DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCWSTR name) {
  return NoThrow<HANDLE>(nullptr, [&]() -> HANDLE {
    if (name == nullptr || name[0] == 0) {
      return CreateMapping(file, protect, maximumSizeHigh, maximumSizeLow, nullptr);
    }
    const std::string narrow = Win32Text::ToUtf8(name);
    return CreateMapping(file, protect, maximumSizeHigh, maximumSizeLow, &narrow);
  });
}

WIN32_API HANDLE OpenFileMappingA(DWORD access, BOOL, LPCSTR name) {
  return NoThrow<HANDLE>(nullptr, [&]() -> HANDLE {
    if (name == nullptr || name[0] == 0 || (access & (FILE_MAP_READ | FILE_MAP_WRITE)) == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    std::unique_ptr<SharedBlock> block;
    // No size or initialiser is supplied: the section's size is taken from the block's header when
    // InsertMapping builds the FileMapping.
    const DWORD status =
        SharedBlock::Open(name, SharedKind::kFileMapping, false, 0, nullptr, block);
    return InsertMapping(status, std::move(block), (access & FILE_MAP_WRITE) != 0);
  });
}

WIN32_API LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow,
                               SIZE_T bytes) {
  return NoThrow<LPVOID>(nullptr, [&]() -> LPVOID {
    ObjectRef<FileMapping> section =
        LookUpHandleOf<FileMapping>(mapping, ObjectKind::kFileMapping);
    if (!section) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    if ((access & (FILE_MAP_READ | FILE_MAP_WRITE)) == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    // Write access also maps the view readable. FILE_MAP_ALL_ACCESS contains the write bit, so it
    // needs a writable section too.
    const bool write = (access & FILE_MAP_WRITE) != 0;
    if (write && !section->Writable()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    const uint64_t offset = (static_cast<uint64_t>(offsetHigh) << 32) | offsetLow;
    if (offset % kViewOffsetGranularity != 0) {
      SetLastError(ERROR_MAPPED_ALIGNMENT);
      return nullptr;
    }
    const uint64_t size = section->Size();
    // Testing the offset first keeps `size - offset` from wrapping, and comparing with the
    // remainder avoids an overflowing `offset + bytes`. For a size of 100000 and an offset of
    // 65536, up to 34464 bytes fit, and a request for 0 becomes exactly 34464.
    if (offset >= size || bytes > size - offset) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    const size_t length = bytes == 0 ? static_cast<size_t>(size - offset) : bytes;
    // The file offset skips the block's header, so a view at offset 0 starts at the section's
    // first data byte.
    void* address = mmap(nullptr, length, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
                         section->Fd(), static_cast<off_t>(kSharedDataOffset + offset));
    if (address == MAP_FAILED) {
      SetLastError(Win32ErrorFromErrno(errno));
      return nullptr;
    }
    // The section reference moves into the table here, so `section` must not be used afterwards.
    if (!ViewTable::Instance().Add(address, View{std::move(section), length})) {
      munmap(address, length);
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    return address;
  });
}

WIN32_API BOOL UnmapViewOfFile(LPCVOID address) {
  View view;
  // The entry leaves the table before munmap. In the other order another thread could be given the
  // freed address by mmap and fail to add it while the old entry was still there. `view` keeps the
  // section referenced until the function returns.
  if (!ViewTable::Instance().Remove(address, view)) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  munmap(const_cast<void*>(address), view.bytes);
  return TRUE;
}

WIN32_API SIZE_T VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION buffer, SIZE_T length) {
  if (buffer == nullptr || length < sizeof(MEMORY_BASIC_INFORMATION)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return NoThrow<SIZE_T>(0, [&]() -> SIZE_T {
    uintptr_t base = 0;
    size_t bytes = 0;
    // Find copies the base and length out under the lock, so filling the buffer needs no access to
    // the table.
    if (!ViewTable::Instance().Find(address, base, bytes)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    buffer->BaseAddress = reinterpret_cast<LPVOID>(base);
    buffer->AllocationBase = reinterpret_cast<LPVOID>(base);
    buffer->AllocationProtect = PAGE_READWRITE;
    buffer->RegionSize = bytes;
    buffer->State = MEM_COMMIT;
    buffer->Protect = PAGE_READWRITE;
    buffer->Type = MEM_MAPPED;
    return sizeof(MEMORY_BASIC_INFORMATION);
  });
}

// Named semaphores, file mappings and mutexes that processes of the
// framework meet through (the shared-memory endpoints, the server status,
// the plug-in host's start-up guard), and the security attributes they are
// created with. Every name is in the global namespace ("Global\").
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "win32/types.h"

namespace Processor {

// The security attributes of a named object. The win32 layer makes every
// named object private to the user that creates it (mode 0600, checked
// owner); these attributes ask for nothing wider: no descriptor, not
// inheritable. `error` is 0 when they may be used, else the Windows error.
// Owned by the creating call; one thread.
class NamedObjectAttributes {
 public:
  explicit NamedObjectAttributes(DWORD accessMask);
  NamedObjectAttributes(const NamedObjectAttributes&) = delete;
  NamedObjectAttributes& operator=(const NamedObjectAttributes&) = delete;

  LPSECURITY_ATTRIBUTES Get() { return &attributes_; }
  DWORD Error() const { return error_; }
  DWORD AccessMask() const { return accessMask_; }

 private:
  SECURITY_ATTRIBUTES attributes_;
  DWORD error_;
  const DWORD accessMask_;
};

// Access the objects are created for.
constexpr DWORD kNamedSyncAccess = 0x100002;     // SYNCHRONIZE | modify state
constexpr DWORD kNamedMappingAccess = 0xf001f;   // every section right
constexpr LONG kNamedSemaphoreMaximum = 0x7fffffff;

// Failures are Common::Error with the name as the "token" field and the
// Windows error as the sub-error: code 5 "Access denied." (the attributes),
// 3 "Named resource already exists." (an existing object where opening one
// is not allowed), 6 "Creation failed.", 2 "Not enough memory.".
constexpr uint32_t kNamedObjectErrorMemory = 2;
constexpr uint32_t kNamedObjectErrorExists = 3;
constexpr uint32_t kNamedObjectErrorAccess = 5;
constexpr uint32_t kNamedObjectErrorCreation = 6;

// A semaphore of "Global\" + name, with a maximum of 0x7fffffff. Owns its
// handle. Any thread.
class NamedSemaphore {
 public:
  // `existed` (may be null) says whether the semaphore existed already;
  // then its count is what it was, not `initialCount`.
  static std::unique_ptr<NamedSemaphore> Create(const std::u16string& name, LONG initialCount,
                                                bool openExistingAllowed, bool* existed);
  static std::unique_ptr<NamedSemaphore> Open(const std::u16string& name);
  // As Open, but null when no semaphore of the name exists.
  static std::unique_ptr<NamedSemaphore> OpenIfExists(const std::u16string& name);

  virtual ~NamedSemaphore();
  NamedSemaphore(const NamedSemaphore&) = delete;
  NamedSemaphore& operator=(const NamedSemaphore&) = delete;

  // ReleaseSemaphore's result: false past the maximum.
  virtual bool Release(LONG count);
  virtual bool Release();
  // False when the time ran out.
  virtual bool Wait(DWORD milliseconds);
  // WaitForSingleObject's result.
  virtual DWORD Wait();
  virtual HANDLE Handle() const { return handle_; }

 private:
  explicit NamedSemaphore(HANDLE handle) : handle_(handle) {}
  HANDLE const handle_;
};

// A section of "Global\" + name, mapped whole for reading and writing.
// Owns its handle and its view. Any thread.
class NamedFileMapping {
 public:
  // `existed` (may be null) is false first and true when the section
  // existed already; then its bytes are what they were.
  static std::unique_ptr<NamedFileMapping> Create(DWORD size, const std::u16string& name,
                                                  bool openExistingAllowed, bool* existed);
  // Opens an existing section and maps all of it; Size() is its real size.
  // Null when no section of the name exists; never creates one.
  static std::unique_ptr<NamedFileMapping> Open(const std::u16string& name);

  virtual ~NamedFileMapping();
  NamedFileMapping(const NamedFileMapping&) = delete;
  NamedFileMapping& operator=(const NamedFileMapping&) = delete;

  virtual void* View() const { return view_; }
  virtual DWORD Size() const { return size_; }

 private:
  NamedFileMapping(HANDLE handle, void* view, DWORD size)
      : handle_(handle), view_(view), size_(size) {}
  HANDLE const handle_;
  void* const view_;
  const DWORD size_;
};

// A mutex of "Global\SharedMutex/" + name; an existing one is opened. Owns
// its handle. Any thread; ownership is the calling thread's.
class NamedMutex {
 public:
  static std::unique_ptr<NamedMutex> Create(const std::u16string& name);

  virtual ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // ReleaseMutex's result: false when the caller does not own it.
  virtual bool Release();
  // WaitForSingleObject's result: WAIT_ABANDONED when the last owner ended
  // holding it (its state may be half changed).
  virtual DWORD Wait();

 private:
  explicit NamedMutex(HANDLE handle) : handle_(handle) {}
  HANDLE const handle_;
};

}  // namespace Processor

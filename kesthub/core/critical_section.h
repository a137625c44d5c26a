// The per-object locks of the library: a thin owner of a win32 critical
// section, and ProtectedObject, the lock-holder base that connections,
// binders, registries and pools embed.
#pragma once

#include "win32/sync.h"

namespace Processor {

// A recursive lock over a win32 critical section, held by value. Owned by
// its embedding object; any thread may enter and leave.
class CriticalSection {
 public:
  CriticalSection() noexcept { InitializeCriticalSection(&section_); }
  ~CriticalSection() { DeleteCriticalSection(&section_); }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter() noexcept;
  bool TryEnter() noexcept;
  // Refused (false, nothing changes) when the caller does not hold it.
  bool Leave() noexcept;
  bool HeldByCaller() const noexcept;
  CRITICAL_SECTION* Native() noexcept { return &section_; }

 private:
  CRITICAL_SECTION section_;
};

// Enters a section for its own lifetime. One thread: the one that made it.
class CriticalSectionGuard {
 public:
  explicit CriticalSectionGuard(CriticalSection& section) noexcept : section_(section) {
    section_.Enter();
  }
  ~CriticalSectionGuard() { section_.Leave(); }
  CriticalSectionGuard(const CriticalSectionGuard&) = delete;
  CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

 private:
  CriticalSection& section_;
};

// A base that gives an object its own critical section, allocated at
// construction; when memory ran out the construction raises the out-of-memory
// error, so no object exists whose lock would do nothing. Owned by the
// derived object; any thread may lock it.
class ProtectedObject {
 public:
  ProtectedObject();
  virtual ~ProtectedObject();
  ProtectedObject(const ProtectedObject&) = delete;
  ProtectedObject& operator=(const ProtectedObject&) = delete;

  void Lock() const noexcept;
  // Refused (false) when the caller does not hold the section.
  bool Unlock() const noexcept;

  // Holds the object's section for its own lifetime.
  class Guard {
   public:
    explicit Guard(const ProtectedObject& object) noexcept : object_(object) { object_.Lock(); }
    ~Guard() { object_.Unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    const ProtectedObject& object_;
  };

 private:
  CRITICAL_SECTION* const section_;
};

}  // namespace Processor

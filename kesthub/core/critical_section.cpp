/*
 * Wraps the platform's recursive critical section in two forms, one embedded in its object and one
 * allocated on the heap for protected objects. Both leave through the same ownership check, so a
 * release by a thread that does not hold the section returns false and changes nothing. Entering
 * and leaving also carry annotations that tell Valgrind's race checkers about the ordering.
 */
#include "core/critical_section.h"

#include <new>

#include "core/error.h"
#include "core/valgrind_annotations.h"

namespace Processor {
namespace {

bool OwnedByCaller(const CRITICAL_SECTION& section) {
  // Only the owner can read its own id back, so a relaxed read suffices.
  KESTHUB_ATOMIC_ACCESS_BEGIN();
  const HANDLE owner = __atomic_load_n(&section.OwningThread, __ATOMIC_RELAXED);
  KESTHUB_ATOMIC_ACCESS_END();
  return reinterpret_cast<uintptr_t>(owner) == GetCurrentThreadId();
}

bool LeaveIfOwned(CRITICAL_SECTION& section) {
  if (!OwnedByCaller(section)) return false;
  // Must precede the leave: afterwards another thread may enter before the ordering has been
  // recorded.
  KESTHUB_HAPPENS_BEFORE(&section);
  LeaveCriticalSection(&section);
  return true;
}

}  // namespace

void CriticalSection::Enter() noexcept {
  EnterCriticalSection(&section_);
  KESTHUB_HAPPENS_AFTER(&section_);
}

bool CriticalSection::TryEnter() noexcept {
  // A failed attempt gains no ordering with the previous holder, so it returns before the
  // annotation.
  if (TryEnterCriticalSection(&section_) == FALSE) return false;
  KESTHUB_HAPPENS_AFTER(&section_);
  return true;
}

bool CriticalSection::Leave() noexcept { return LeaveIfOwned(section_); }

bool CriticalSection::HeldByCaller() const noexcept { return OwnedByCaller(section_); }

namespace {

CRITICAL_SECTION* NewSection() {
  // The non-throwing new lets a failed allocation surface as the library's own out-of-memory error
  // instead of std::bad_alloc.
  auto* section = new (std::nothrow) CRITICAL_SECTION;
  if (section == nullptr) throw Common::Error(OutOfMemoryError());
  InitializeCriticalSection(section);
  return section;
}

}  // namespace

ProtectedObject::ProtectedObject() : section_(NewSection()) {}

// No thread may hold or wait for the section by now, since its memory goes right after it is
// deleted.
ProtectedObject::~ProtectedObject() {
  DeleteCriticalSection(section_);
  delete section_;
}

void ProtectedObject::Lock() const noexcept {
  EnterCriticalSection(section_);
  KESTHUB_HAPPENS_AFTER(section_);
}

bool ProtectedObject::Unlock() const noexcept { return LeaveIfOwned(*section_); }

}  // namespace Processor

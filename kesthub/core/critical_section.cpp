#include "core/critical_section.h"

#include <new>

#include "core/valgrind_annotations.h"

namespace Processor {
namespace {

bool OwnedByCaller(const CRITICAL_SECTION& section) {
  // Only the owner can read its own id back, so a relaxed read suffices.
  const HANDLE owner = __atomic_load_n(&section.OwningThread, __ATOMIC_RELAXED);
  return reinterpret_cast<uintptr_t>(owner) == GetCurrentThreadId();
}

bool LeaveIfOwned(CRITICAL_SECTION& section) {
  if (!OwnedByCaller(section)) return false;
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
  if (TryEnterCriticalSection(&section_) == FALSE) return false;
  KESTHUB_HAPPENS_AFTER(&section_);
  return true;
}

bool CriticalSection::Leave() noexcept { return LeaveIfOwned(section_); }

bool CriticalSection::HeldByCaller() const noexcept { return OwnedByCaller(section_); }

ProtectedObject::ProtectedObject() noexcept : section_(new (std::nothrow) CRITICAL_SECTION) {
  if (section_ != nullptr) InitializeCriticalSection(section_);
}

ProtectedObject::~ProtectedObject() {
  if (section_ == nullptr) return;
  DeleteCriticalSection(section_);
  delete section_;
}

void ProtectedObject::Lock() const noexcept {
  if (section_ == nullptr) return;
  EnterCriticalSection(section_);
  KESTHUB_HAPPENS_AFTER(section_);
}

bool ProtectedObject::Unlock() const noexcept {
  return section_ != nullptr && LeaveIfOwned(*section_);
}

}  // namespace Processor

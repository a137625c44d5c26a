// The waitable core: what every object that WaitForSingleObject and
// WaitForMultipleObjects accept implements, the wait itself, and the
// per-thread record of owned mutexes that makes abandonment work. Used by the
// event, semaphore, mutex, thread and process objects, and by objects whose
// state lives in memory shared between processes.
#pragma once

#include "win32/kernel_object.h"
#include "win32/types.h"

namespace Win32Kernel {

// How the wait works
// ------------------
// Every waitable object has a 32-bit change word: bits 0-30 count state
// changes, bit 31 says that a waiter may sleep on the word. The word lives
// wherever the object's state lives: inside the object for the private
// objects of this process, or in a shared mapping for an object that several
// processes use; `shared` says which (it selects private or shared futexes).
//
// A signaller changes the object's state first (with sequentially consistent
// atomics) and then calls NotifyChangeWord, which bumps the count, clears the
// sleeper bit, and wakes every sleeper on the word when the bit was set.
//
// A waiter (WaitForAny) reads the change words of all its objects, then calls
// TryAcquire on each in index order and returns the first that answers
// acquired or abandoned. When none does, it sets the sleeper bit on each word
// (a word that changed meanwhile makes it start over) and sleeps until any
// word differs from what it read: a plain futex wait for one object,
// futex_waitv (Linux 5.16) for several, with an absolute CLOCK_MONOTONIC
// deadline. Then it starts over. A state change that TryAcquire missed
// changed a word after the waiter read it, so the sleep cannot miss it.
//
// All sleepers are woken on every change: a waiter on several objects may
// take a lower-indexed one instead of the one that woke it, and waking one
// waiter could strand the others. The losers go back to sleep. An object's
// TryAcquire decides atomically, so an auto-reset event or a semaphore unit
// goes to exactly one waiter.
//
// Where futex_waitv is missing (ENOSYS), or KESTHUB_WIN32_NO_FUTEX_WAITV is set
// in the environment (which the tests use), a wait on several objects sleeps on
// the first word in slices of kFallbackSliceMs and looks at all of them again
// after each slice.

enum class AcquireResult { kNotSignalled, kAcquired, kAbandoned };

constexpr uint32_t kChangeWordSleeperBit = 0x80000000u;
constexpr uint32_t kFallbackSliceMs = 1;

// Bumps a change word and wakes its sleepers (see above). Any thread.
void NotifyChangeWord(uint32_t* word, bool shared);

// An object that waits accept. Thread-safe: any thread.
class Waitable : public KernelObject {
 public:
  // `word` must stay valid as long as the object; it starts at any value.
  Waitable(ObjectKind kind, uint32_t* word, bool shared)
      : KernelObject(kind), word_(word), shared_(shared) {
    KESTHUB_ATOMIC_WORD(word);
  }

  // Takes the object for the calling thread (whose GetCurrentThreadId is
  // `threadId`) if it is signalled: consumes an auto-reset event's signal or
  // a semaphore unit, takes or re-enters a mutex. Must be atomic against
  // concurrent TryAcquire and signalling, and must not block.
  virtual AcquireResult TryAcquire(DWORD threadId) = 0;

  uint32_t* ChangeWord() const { return word_; }
  bool SharedWord() const { return shared_; }

 protected:
  // Called by the signaller after every change that may signal the object.
  void NotifyChanged() { NotifyChangeWord(word_, shared_); }

 private:
  uint32_t* const word_;
  const bool shared_;
};

// Waits until one of `objects` (1 to MAXIMUM_WAIT_OBJECTS, checked by the
// caller) is acquired: answers WAIT_OBJECT_0 + i or WAIT_ABANDONED_0 + i for
// the lowest such index, or WAIT_TIMEOUT. Milliseconds 0 only tries;
// INFINITE never times out. Any thread.
DWORD WaitForAny(Waitable* const* objects, uint32_t count, DWORD milliseconds);

// The faces the API functions use, so that private and shared objects of a
// kind serve the same calls (SetEvent, ReleaseSemaphore, ReleaseMutex).
class EventObject : public Waitable {
 public:
  using Waitable::Waitable;
  virtual void Set() = 0;
  virtual void Reset() = 0;
};

class SemaphoreObject : public Waitable {
 public:
  using Waitable::Waitable;
  // ERROR_SUCCESS, or the error (ERROR_TOO_MANY_POSTS) with nothing changed.
  virtual DWORD Post(LONG count, LONG* previous) = 0;
};

class MutexObject : public Waitable {
 public:
  using Waitable::Waitable;
  // ERROR_SUCCESS, or ERROR_NOT_OWNER when `threadId` does not own it.
  virtual DWORD ReleaseBy(DWORD threadId) = 0;
  // Called on the owning thread as it ends: frees the mutex whatever its
  // recursion, so that its next taker gets WAIT_ABANDONED.
  virtual void Abandon(DWORD threadId) = 0;
};

// Mutex implementations report here, on the owning thread, when it takes
// first ownership (recursion 0 to 1) and when it gives it up (to 0). The
// record holds a reference; when the thread ends (any thread, however it was
// started), the mutexes it still owns are abandoned.
void NoteMutexOwned(MutexObject* mutex);
void NoteMutexReleased(MutexObject* mutex);
// Abandons what the calling thread still owns; the layer's thread starter
// calls it before it signals the thread's handle.
void AbandonMutexesOfCurrentThread();

}  // namespace Win32Kernel

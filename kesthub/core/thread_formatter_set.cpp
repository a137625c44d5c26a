#include "core/thread_formatter_set.h"

#include <pthread.h>

#include <mutex>

#include "core/library_startup.h"

namespace Processor {
namespace {

// The set of the calling thread. A plain pointer rather than a thread_local
// object with a destructor: the loader keeps a library with such an object
// mapped until every thread that touched it has ended, so a host thread
// that once converted a number would keep the library from unloading. The
// key's destructor frees a thread's set when the thread ends.
thread_local ThreadFormatters* t_set = nullptr;

pthread_key_t setKey;
bool keyMade = false;  // written once under keyOnce, cleared by the unload step
std::once_flag keyOnce;

void FreeSet(void* set) { delete static_cast<ThreadFormatters*>(set); }

// The unload step: the unloading thread's set goes, and the key with it (its
// destructor is code of this library). The sets of other threads still
// running are left to them; they no longer run any code of ours.
void ReleaseAtUnload() {
  delete t_set;
  t_set = nullptr;
  if (keyMade) pthread_key_delete(setKey);
  keyMade = false;
}

void MakeKey() {
  keyMade = pthread_key_create(&setKey, &FreeSet) == 0;
  if (keyMade) RegisterUnloadStep("thread formatters", &ReleaseAtUnload);
}

}  // namespace

ThreadFormatters& ThreadFormatterSet() {
  if (t_set != nullptr) return *t_set;
  std::call_once(keyOnce, &MakeKey);
  t_set = new ThreadFormatters;
  // Without a key (none could be made, or the library is unloading) the set
  // stays with the thread's pointer and is not freed.
  if (keyMade) pthread_setspecific(setKey, t_set);
  return *t_set;
}

}  // namespace Processor

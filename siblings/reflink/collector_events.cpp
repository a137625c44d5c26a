// Collection events: callbacks raised at the end of every collection, by
// which owners learn that what the collection reclaimed is gone (the
// deferred library unloader frees modules on it).
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "siblings/reflink/collector.h"

namespace reflink {

namespace {

// One subscription. Its fields other than tag are guarded by g_eventLock.
struct EventRecord {
  uint32_t tag = kTagEvent;
  GCHandle member = 0;
  uint32_t memberGeneration = 0;
  GCEventCallback callback = nullptr;
  uint32_t context = 0;
  uint32_t raisedPass = 0;   // the last collection that raised it
  bool firing = false;
  pthread_t firingThread{};
  bool released = false;     // released from its own callback: freed after it
};

std::mutex g_eventLock;
std::condition_variable g_eventDone;
std::vector<EventRecord*>* g_events = nullptr;  // guarded by g_eventLock
std::vector<EventRecord*>& Events() {
  if (g_events == nullptr) g_events = new std::vector<EventRecord*>();  // outlives every caller
  return *g_events;
}
uint32_t g_eventPass = 0;  // guarded by g_eventLock

EventRecord* EventFromHandle(GCHandle handle) {
  auto* event = reinterpret_cast<EventRecord*>(static_cast<uintptr_t>(handle));
  return event != nullptr && event->tag == kTagEvent ? event : nullptr;
}

}  // namespace

void ReleaseEventsAtUnload() {
  std::lock_guard<std::mutex> hold(g_eventLock);
  // Events still subscribed keep the list: their owners may raise them yet.
  if (g_events == nullptr || !g_events->empty()) return;
  delete g_events;
  g_events = nullptr;
}

void RaiseEvents() {
  std::unique_lock<std::mutex> hold(g_eventLock);
  uint32_t pass = ++g_eventPass;
  // One at a time, with the lock released around each callback, which may
  // create and release events (its own among them).
  for (;;) {
    auto& events = Events();
    auto due = std::find_if(events.begin(), events.end(),
                            [pass](EventRecord* event) { return event->raisedPass != pass; });
    if (due == events.end()) return;
    EventRecord* event = *due;
    event->raisedPass = pass;
    if (!MemberIsBound(event->member, event->memberGeneration)) continue;
    event->firing = true;
    event->firingThread = pthread_self();
    hold.unlock();
    event->callback(event->context);
    hold.lock();
    event->firing = false;
    if (event->released) {
      event->tag = kTagFree;
      delete event;
    }
    g_eventDone.notify_all();
  }
}

}  // namespace reflink

using namespace reflink;

REFLINK_API GCHandle GCCreateEvent(uint32_t kind, GCHandle member, GCEventCallback callback, uint32_t context) {
  if (kind != 0 || callback == nullptr) return 0;
  MemberRecord* record = MemberFromHandle(member);
  if (record == nullptr || record->tag.load(std::memory_order_acquire) != kTagMember) return 0;
  auto* event = new EventRecord();
  event->member = member;
  event->memberGeneration = record->generation.load(std::memory_order_relaxed);
  event->callback = callback;
  event->context = context;
  std::lock_guard<std::mutex> hold(g_eventLock);
  event->raisedPass = g_eventPass;  // not raised by a collection already running
  Events().push_back(event);
  return HandleOf(event);
}

REFLINK_API void GCReleaseEvent(GCHandle handle) {
  EventRecord* event = EventFromHandle(handle);
  if (event == nullptr) return;
  std::unique_lock<std::mutex> hold(g_eventLock);
  if (event->released) return;
  auto& events = Events();
  events.erase(std::remove(events.begin(), events.end(), event), events.end());
  if (event->firing && pthread_equal(event->firingThread, pthread_self())) {
    event->released = true;  // freed when its callback returns
    return;
  }
  g_eventDone.wait(hold, [event] { return !event->firing; });
  event->tag = kTagFree;
  delete event;
}

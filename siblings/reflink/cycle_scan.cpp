// The collection: finds the objects that only cycles of counted members hold
// and breaks those cycles through the owners' drop operation. It runs while
// other threads keep changing counts and members, so what a first, unlocked
// look finds is checked again with the cycles' members locked before
// anything is broken.
//
// Trial deletion over the member graph: from each object's count the counted
// members of live owners are subtracted; an object with something left over
// (a reference the collector cannot see as a member: a ResultRef on a stack,
// a global, an unowned or pinned member, a rooting link) is held from
// outside, and so is everything it reaches through counted members. The
// rest is garbage: its whole count is accounted for by counted members of
// other garbage objects.
#include <sched.h>

#include <mutex>
#include <vector>

#include "siblings/reflink/collector.h"

namespace reflink {

namespace {

struct Node {
  ObjectRecord* record;
  uint32_t generation;
  uint32_t count;
  uint32_t internal;  // references held by counted members of live owners
  bool held;          // held from outside, or reached from such an object
};

struct Edge {
  uint32_t from;
  uint32_t to;
  MemberRecord* member;
  uint32_t generation;
};

// A member locked by the collection, with the generation it was seen with.
struct Locked {
  MemberRecord* member;
  uint32_t generation;
  uint32_t garbageIndex;  // weak: the object it targets; counted: its target
};

enum class Outcome { kNothing, kReclaimed, kContended, kChanged };

// The collection's working arrays, kept from one collection to the next so
// that a collection over many objects does not fault fresh pages in each
// time. Used under g_collecting only.
struct Scratch {
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  std::vector<uint32_t> start;
  std::vector<uint32_t> next;
  std::vector<uint32_t> targets;
  std::vector<uint32_t> work;
  std::vector<uint32_t> garbageOf;
};
Scratch* g_scratch = nullptr;  // made on the first collection; guarded by g_collecting
Scratch& TheScratch() {
  if (g_scratch == nullptr) g_scratch = new Scratch();  // outlives every caller
  return *g_scratch;
}

std::mutex g_collecting;   // one collection at a time
uint32_t g_pass = 0;       // guarded by g_collecting
thread_local bool t_collecting = false;

// First look: every live object with its count, and every counted member
// between two of them.
void Snapshot(uint32_t pass, std::vector<Node>& nodes, std::vector<Edge>& edges) {
  Objects().ForEach([&](ObjectRecord* record) {
    if (record->tag.load(std::memory_order_acquire) != kTagObject) return;
    SpinHold hold(record->lock);
    if (record->tag.load(std::memory_order_relaxed) != kTagObject || record->state != ObjectState::kLive) return;
    record->scanPass = pass;
    record->scanIndex = static_cast<uint32_t>(nodes.size());
    uint32_t count = record->count->load(std::memory_order_acquire);
    bool pinned = record->pins.load(std::memory_order_relaxed) > 0;
    // A count of 0 belongs to an object on its way to GCReleaseObject.
    nodes.push_back({record, record->generation.load(std::memory_order_relaxed), count, 0,
                     pinned || count == 0});
  });
  auto indexOf = [&](ObjectRecord* record, uint32_t generation, uint32_t& index) {
    if (record == nullptr || record->scanPass != pass) return false;
    index = record->scanIndex;
    return index < nodes.size() && nodes[index].record == record && nodes[index].generation == generation;
  };
  Members().ForEach([&](MemberRecord* member) {
    if (member->tag.load(std::memory_order_acquire) != kTagMember) return;
    if (!IsCollectible(member->kind.load(std::memory_order_relaxed))) return;
    uint32_t generation = member->generation.load(std::memory_order_relaxed);
    uint32_t from, to;
    if (!indexOf(member->owner.load(std::memory_order_relaxed),
                 member->ownerGeneration.load(std::memory_order_relaxed), from) ||
        !indexOf(member->target.load(std::memory_order_relaxed),
                 member->targetGeneration.load(std::memory_order_relaxed), to)) {
      return;
    }
    edges.push_back({from, to, member, generation});
    ++nodes[to].internal;
  });
}

// Marks what is held from outside and everything it reaches.
void MarkHeld(Scratch& scratch) {
  std::vector<Node>& nodes = scratch.nodes;
  const std::vector<Edge>& edges = scratch.edges;
  std::vector<uint32_t>& start = scratch.start;
  start.assign(nodes.size() + 1, 0);
  for (const Edge& edge : edges) ++start[edge.from + 1];
  for (size_t i = 0; i < nodes.size(); ++i) start[i + 1] += start[i];
  std::vector<uint32_t>& next = scratch.next;
  next.assign(start.begin(), start.end() - 1);
  std::vector<uint32_t>& targets = scratch.targets;
  targets.resize(edges.size());
  for (const Edge& edge : edges) targets[next[edge.from]++] = edge.to;

  std::vector<uint32_t>& work = scratch.work;
  work.clear();
  for (size_t i = 0; i < nodes.size(); ++i) {
    Node& node = nodes[i];
    if (node.count != node.internal) node.held = true;  // more than members account for (or inconsistent)
    if (node.held) work.push_back(static_cast<uint32_t>(i));
  }
  while (!work.empty()) {
    uint32_t from = work.back();
    work.pop_back();
    for (uint32_t e = start[from]; e < start[from + 1]; ++e) {
      Node& target = nodes[targets[e]];
      if (target.held) continue;
      target.held = true;
      work.push_back(targets[e]);
    }
  }
}

void UnlockAll(std::vector<Locked>& locked) {
  for (Locked& entry : locked) entry.member->lock.Unlock();
  locked.clear();
}

// Second look, with the garbage's members locked: no member inside the
// garbage changed, no weak member can promote into it, and every count is
// still exactly what the locked members account for. Then the weak members
// are cleared, the objects condemned, and the cycles broken.
Outcome Break(Scratch& scratch) {
  std::vector<Node>& nodes = scratch.nodes;
  const std::vector<Edge>& edges = scratch.edges;
  std::vector<uint32_t> garbage;  // node indices
  std::vector<uint32_t>& garbageOf = scratch.garbageOf;
  garbageOf.assign(nodes.size(), UINT32_MAX);
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].held) continue;
    garbageOf[i] = static_cast<uint32_t>(garbage.size());
    garbage.push_back(static_cast<uint32_t>(i));
  }
  if (garbage.empty()) return Outcome::kNothing;

  std::vector<Locked> counted;
  std::vector<Locked> weak;
  auto fail = [&](Outcome outcome) {
    UnlockAll(counted);
    UnlockAll(weak);
    return outcome;
  };
  for (const Edge& edge : edges) {
    // Members from the garbage to objects held from outside are not broken:
    // the owners' destructors release them.
    if (garbageOf[edge.from] == UINT32_MAX || garbageOf[edge.to] == UINT32_MAX) continue;
    if (!edge.member->lock.TryLock()) return fail(Outcome::kContended);
    counted.push_back({edge.member, edge.generation, garbageOf[edge.to]});
    MemberRecord* member = edge.member;
    if (member->tag.load(std::memory_order_relaxed) != kTagMember ||
        member->generation.load(std::memory_order_relaxed) != edge.generation ||
        member->target.load(std::memory_order_relaxed) != nodes[edge.to].record) {
      return fail(Outcome::kChanged);
    }
  }
  for (uint32_t g = 0; g < garbage.size(); ++g) {
    ObjectRecord* record = nodes[garbage[g]].record;
    SpinHold hold(record->lock);
    for (MemberRecord* member = record->weakIn; member != nullptr; member = member->weakNext) {
      if (!member->lock.TryLock()) return fail(Outcome::kContended);
      weak.push_back({member, member->generation.load(std::memory_order_relaxed), g});
    }
  }
  std::vector<uint32_t> internal(garbage.size(), 0);
  for (const Locked& entry : counted) ++internal[entry.garbageIndex];
  std::vector<uint32_t> weakCount(garbage.size(), 0);
  for (const Locked& entry : weak) ++weakCount[entry.garbageIndex];
  for (uint32_t g = 0; g < garbage.size(); ++g) {
    Node& node = nodes[garbage[g]];
    ObjectRecord* record = node.record;
    SpinHold hold(record->lock);
    uint32_t weakNow = 0;
    for (MemberRecord* member = record->weakIn; member != nullptr; member = member->weakNext) ++weakNow;
    if (record->tag.load(std::memory_order_relaxed) != kTagObject ||
        record->generation.load(std::memory_order_relaxed) != node.generation ||
        record->state != ObjectState::kLive || record->pins.load(std::memory_order_relaxed) != 0 ||
        record->count->load(std::memory_order_acquire) != internal[g] || weakNow != weakCount[g]) {
      return fail(Outcome::kChanged);
    }
  }

  for (uint32_t g : garbage) {
    SpinHold hold(nodes[g].record->lock);
    nodes[g].record->state = ObjectState::kCondemned;
  }
  for (Locked& entry : weak) {
    ObjectRecord* record = nodes[garbage[entry.garbageIndex]].record;
    entry.member->callback(entry.member->cell, GC_OP_STORE, nullptr);
    UnhookWeak(entry.member, record);
    entry.member->target.store(nullptr, std::memory_order_relaxed);
  }
  UnlockAll(weak);
  std::vector<Locked> drops = counted;
  UnlockAll(counted);

  // Each drop releases one reference inside the garbage; the objects are
  // deleted by their own releases as their counts reach 0, and their
  // destructors release the rest. A member already released by such a
  // destructor is skipped.
  for (const Locked& entry : drops) {
    MemberRecord* member = entry.member;
    GCMemberCallback callback = nullptr;
    void* cell = nullptr;
    {
      SpinHold hold(member->lock);
      if (member->tag.load(std::memory_order_relaxed) == kTagMember &&
          member->generation.load(std::memory_order_relaxed) == entry.generation &&
          member->target.load(std::memory_order_relaxed) != nullptr) {
        callback = member->callback;
        cell = member->cell;
      }
    }
    if (callback != nullptr) callback(cell, GC_OP_DROP, nullptr);
  }

  // An object that survived its cycle's breaking (something turned a raw
  // pointer into a reference meanwhile) lives on, without those members.
  for (uint32_t g : garbage) {
    ObjectRecord* record = nodes[g].record;
    SpinHold hold(record->lock);
    if (record->tag.load(std::memory_order_relaxed) == kTagObject &&
        record->generation.load(std::memory_order_relaxed) == nodes[g].generation &&
        record->state == ObjectState::kCondemned) {
      record->state = ObjectState::kLive;
    }
  }
  return Outcome::kReclaimed;
}

Outcome CollectOnce() {
  Scratch& scratch = TheScratch();
  scratch.nodes.clear();
  scratch.edges.clear();
  Snapshot(++g_pass, scratch.nodes, scratch.edges);
  MarkHeld(scratch);
  return Break(scratch);
}

}  // namespace

void ReleaseScratchAtUnload() {
  std::lock_guard<std::mutex> hold(g_collecting);
  delete g_scratch;
  g_scratch = nullptr;
}

}  // namespace reflink

using namespace reflink;

REFLINK_API void GCCleanup(void) {
  if (t_collecting) return;
  std::unique_lock<std::mutex> collecting(g_collecting, std::try_to_lock);
  if (!collecting.owns_lock()) {
    sched_yield();
    return;
  }
  t_collecting = true;
  // A cycle whose members another thread is using, or that changed between
  // the two looks, is looked at again a few times before it is left for the
  // next collection.
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Outcome outcome = CollectOnce();
    if (outcome == Outcome::kNothing || outcome == Outcome::kReclaimed) break;
    sched_yield();
  }
  RaiseEvents();
  t_collecting = false;
}

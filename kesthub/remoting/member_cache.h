// The members a remote class info has learnt, by name, and the cursor
// over a snapshot of them. Kept by RemoteClassInfo (remote_class_info.h).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/member_ref.h"
#include "interfaces/member_info_interfaces.h"
#include "remoting/member_requests.h"
#include "remoting/remote_member_holder.h"

namespace Processor::Remoting {

// An ordered map from member name (exact bytes) to the member's holder.
// Part of its class info and living as long as it; every operation takes
// the cache's lock, and no request is sent while it is held. Holders let
// go by Clear and Remove are released after the lock is left, since their
// destructors post releases. Any thread.
class MemberCache {
 public:
  MemberCache() = default;
  MemberCache(const MemberCache&) = delete;
  MemberCache& operator=(const MemberCache&) = delete;

  // The holder filed under `name`, made and filed when new.
  ResultRef<MemberHolder> Add(std::string_view name);
  // Exact lookup, or with ignoreCase a scan comparing without case.
  ResultRef<MemberHolder> FindByName(std::string_view name, bool ignoreCase) const;
  // The first holder whose received member id is `id`.
  ResultRef<MemberHolder> FindById(uint32_t id) const;
  // Removes the entry whose holder this is.
  void Remove(MemberHolder* holder);
  // Drops every entry (the holders go after the lock is left).
  void Clear();
  size_t Size() const;

  struct Entry {
    std::string name;
    ResultRef<MemberHolder> holder;
  };
  std::vector<Entry> Snapshot() const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, ResultRef<MemberHolder>, std::less<>> members_;
};

// The member cursor of a class info: a snapshot of its cache taken under
// the cache's lock, walked on its own afterwards. The snapshot links each
// holder weakly, so that a class info recycled meanwhile does not live on
// through it; an entry whose holder has gone is skipped by Next and
// dropped. Current asks the holder for its proxy (by name); an error
// there goes to the trace and gives null. Owned by its caller; one thread
// at a time.
class MemberEnumerator final : public InfoCursor {
 public:
  MemberEnumerator(const std::vector<MemberCache::Entry>& snapshot, MemberOwner* owner,
                   RemoteTarget* target);
  void StepBack() override;
  void Next() override;
  bool IsValid() override;
  ResultRef<RefObject> CurrentItem() override;

 private:
  struct Item {
    explicit Item(const MemberCache::Entry& entry) : name(entry.name), holder(nullptr, entry.holder.get()) {}
    std::string name;
    MemberRefPtr<MemberHolder, kMemberWeak> holder;
  };
  std::list<Item> items_;
  std::list<Item>::iterator position_;
  MemberRefPtr<MemberOwner> owner_;
  MemberRefPtr<RemoteTarget> target_;
};

}  // namespace Processor::Remoting

/*
 * Keeps the members learnt for a class as counted holders under their names and walks a frozen
 * copy of them. Add, the lookups and Snapshot hand out references of their own, so a holder
 * outlives its removal for as long as a caller keeps one. The cursor is built from such a snapshot
 * and never goes back to the cache, so members filed or removed later do not change its list. It
 * resolves its links again at each use, because holder and target may go between two calls.
 */
#include "remoting/member_cache.h"

#include "core/text_copy.h"
#include "core/trace.h"

namespace Processor::Remoting {

ResultRef<MemberHolder> MemberCache::Add(std::string_view name) {
  // Lookup and filing share one hold of the lock, so two threads adding the same name get the same
  // holder.
  std::lock_guard<std::mutex> guard(lock_);
  if (auto found = members_.find(name); found != members_.end()) return found->second;
  ResultRef<MemberHolder> holder = ResultRef<MemberHolder>::Adopt(new MemberHolder(std::string(name)));
  members_.emplace(std::string(name), holder);
  return holder;
}

ResultRef<MemberHolder> MemberCache::FindByName(std::string_view name, bool ignoreCase) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (!ignoreCase) {
    auto found = members_.find(name);
    return found != members_.end() ? found->second : ResultRef<MemberHolder>();
  }
  const std::string asked(name);
  // The map is in byte order, so of "Run" and "run" a caseless search finds "Run" first.
  for (const auto& [key, holder] : members_) {
    if (StringEquals(key.c_str(), asked.c_str(), true)) return holder;
  }
  return {};
}

ResultRef<MemberHolder> MemberCache::FindById(uint32_t id) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& entry : members_) {
    if (entry.second->MemberIdIs(id)) return entry.second;
  }
  return {};
}

void MemberCache::Remove(MemberHolder* holder) {
  ResultRef<MemberHolder> gone;
  std::lock_guard<std::mutex> guard(lock_);
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->second.get() != holder) continue;
    gone = std::move(it->second);
    members_.erase(it);
    // The erase has invalidated `it`, so the walk must end here.
    break;
  }
  // `gone` is declared first, so it is released after the guard.
}

void MemberCache::Clear() {
  std::map<std::string, ResultRef<MemberHolder>, std::less<>> gone;
  std::lock_guard<std::mutex> guard(lock_);
  gone.swap(members_);
}

size_t MemberCache::Size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return members_.size();
}

std::vector<MemberCache::Entry> MemberCache::Snapshot() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<Entry> entries;
  entries.reserve(members_.size());
  for (const auto& [name, holder] : members_) entries.push_back({name, holder});
  return entries;
}

MemberEnumerator::MemberEnumerator(const std::vector<MemberCache::Entry>& snapshot,
                                   MemberOwner* owner, RemoteTarget* target)
    : owner_(nullptr, owner), target_(nullptr, target) {
  for (const MemberCache::Entry& entry : snapshot) items_.emplace_back(entry);
  position_ = items_.begin();
}

void MemberEnumerator::StepBack() {
  // Unlike Next, this does not test the holder, so CurrentItem may give null after it.
  if (position_ != items_.begin()) --position_;
}

void MemberEnumerator::Next() {
  if (position_ == items_.end()) return;
  ++position_;
  // Entries whose holder has gone are passed over and forgotten.
  while (position_ != items_.end() && !position_->holder.Resolve()) position_ = items_.erase(position_);
}

bool MemberEnumerator::IsValid() { return position_ != items_.end(); }

ResultRef<RefObject> MemberEnumerator::CurrentItem() {
  if (position_ == items_.end()) return {};
  ResultRef<MemberHolder> holder = position_->holder.Resolve();
  ResultRef<RemoteTarget> target = target_.Resolve();
  // Null here does not mean the end; IsValid tells that.
  if (!holder || !target) return {};
  try {
    ResultRef<RemoteProxy> member =
        holder->GetMemberByName(position_->name, target.get(), owner_.Resolve().get(), 0);
    if (!member) return {};
    return ResultRef<RefObject>(member.get());
  } catch (const Common::Error& error) {
    TraceMessage(1, error.Record());
    return {};
  }
}

}  // namespace Processor::Remoting

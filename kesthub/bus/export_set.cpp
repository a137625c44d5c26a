/*
 * Presents a list of named exports as one object: interface requests go to the members in list
 * order, and lookup or description requests get a snapshot that searches the members' own lookups.
 * Both classes copy references out under their lock and call the members after releasing it, so a
 * member may call back into the set. A member that is gone resolves to null; queries skip it, but
 * BindAll fails on it.
 */
#include "bus/export_set.h"

#include "interfaces/interface_cast.h"

using Processor::InterfaceRef;
using Processor::ResultRef;

ExportSetImpl::ExportSetImpl(std::string name, Processor::RefObject* owner)
    : name_(std::move(name)), owner_(this, owner) {}

// Members are declared before the owner link, so by default they would be destroyed after it.
// Clearing them here drops the member links first, while the owner is still held.
ExportSetImpl::~ExportSetImpl() {
  members_.clear();
  owner_.ReleaseMember();
}

Processor::MetaClass* ExportSetImpl::GetMetaClass() const {
  return Processor::MetaClassOf<ExportSet>();
}

void ExportSetImpl::Add(const std::string& name, NamedExportObject* object) {
  if (object == nullptr) return;
  // Built before the lock is taken, which keeps the guarded part to the list append. Duplicates
  // are not checked: an object added twice is listed, bound and asked twice.
  auto member = std::make_unique<Member>(this, object, name);
  Processor::ProtectedObject::Guard guard(lock_);
  members_.push_back(std::move(member));
}

std::vector<std::pair<ResultRef<NamedExportObject>, std::string>> ExportSetImpl::Members() const {
  std::vector<std::pair<ResultRef<NamedExportObject>, std::string>> members;
  Processor::ProtectedObject::Guard guard(lock_);
  members.reserve(members_.size());
  for (const auto& member : members_) members.emplace_back(member->link.Resolve(), member->name);
  return members;
}

ResultRef<ExportSetLookup> ExportSetImpl::Snapshot() {
  auto lookup = ResultRef<ExportSetLookup>::Adopt(new ExportSetLookup(name_));
  // A member that is gone still gets an entry, with a null link, so the snapshot keeps the set's
  // order and length. The members' names are not carried over.
  for (auto& [member, name] : Members()) lookup->AddMember(member.get());
  return lookup;
}

void ExportSetImpl::BindAll() {
  // The list is copied under the lock: a member added meanwhile waits for
  // the next BindAll, and no member is called with the lock held.
  for (auto& [member, name] : Members()) {
    // Stops at the first member that is gone. With the second of three gone, the first stays bound
    // and the third is not reached.
    if (!member) ThrowNullReference();
    member->Bind(name.c_str());
  }
}

InterfaceRef ExportSetImpl::GetInterface(uint32_t id) {
  switch (id) {
    case Processor::kInterfaceDescriptionId: {
      // Each request builds a new snapshot, so two requests give distinct objects, and a member
      // added later shows up only in the next one.
      ResultRef<ExportSetLookup> lookup = Snapshot();
      return Processor::MakeInterfaceRef<Processor::InterfaceDescription>(lookup.get());
    }
    case Processor::kInterfaceLookupId: {
      ResultRef<ExportSetLookup> lookup = Snapshot();
      return Processor::MakeInterfaceRef<Processor::InterfaceLookup>(lookup.get());
    }
    // Answered as empty here; falling through to the loop would let a member answer for the whole
    // set.
    case Processor::kSurrogateId: return {};
    case ExportSet::kInterfaceId: return Processor::MakeInterfaceRef<ExportSet>(this);
    default: break;
  }
  // The first member with a non-empty answer wins, so list order decides when several support the
  // same interface.
  for (auto& [member, name] : Members()) {
    if (!member) continue;
    InterfaceRef answer = member->GetInterface(id);
    if (!answer.Empty()) return answer;
  }
  return {};
}

// --- The combined lookup ------------------------------------------------------

ExportSetLookup::ExportSetLookup(std::string name) : name_(std::move(name)) {}

ExportSetLookup::~ExportSetLookup() { entries_.clear(); }

Processor::MetaClass* ExportSetLookup::GetMetaClass() const {
  return Processor::MetaClassOf<Processor::InterfaceLookup>();
}

InterfaceRef ExportSetLookup::GetInterface(uint32_t id) {
  if (id == Processor::kInterfaceLookupId) {
    return Processor::MakeInterfaceRef<Processor::InterfaceLookup>(this);
  }
  if (id == Processor::kInterfaceDescriptionId) {
    return Processor::MakeInterfaceRef<Processor::InterfaceDescription>(this);
  }
  return Processor::AnswerOneOf<Processor::PlainInterface>(this, id);
}

void ExportSetLookup::AddMember(NamedExportObject* member) {
  auto entry = std::make_unique<Entry>(this, member);
  Processor::ProtectedObject::Guard guard(lock_);
  entries_.push_back(std::move(entry));
}

// Counts entries, including those whose member is gone.
size_t ExportSetLookup::Size() const {
  Processor::ProtectedObject::Guard guard(lock_);
  return entries_.size();
}

std::vector<ResultRef<Processor::InterfaceLookup>> ExportSetLookup::Lookups() {
  // Each member's lookup is asked of its bound object once and kept; the
  // lock guards the entries, not the remote query.
  std::vector<ResultRef<Processor::InterfaceLookup>> lookups;
  // The plain Entry pointers stay valid after the lock is released: entries are held by
  // unique_ptr, so growth of the vector does not move them, and they are removed only in the
  // destructor.
  std::vector<std::pair<Entry*, ResultRef<NamedExportObject>>> missing;
  {
    Processor::ProtectedObject::Guard guard(lock_);
    for (const auto& entry : entries_) {
      ResultRef<Processor::InterfaceLookup> kept = entry->lookup.Resolve();
      if (!kept) missing.emplace_back(entry.get(), entry->member.Resolve());
      // A null is pushed for a missing lookup too, so positions match the entries.
      lookups.push_back(std::move(kept));
    }
  }
  for (auto& [entry, member] : missing) {
    if (!member) continue;
    // The qualified call bypasses virtual dispatch and runs ExportedObjectBase's own GetInterface,
    // even if the member's class overrides it.
    ResultRef<Processor::InterfaceLookup> made =
        Processor::InterfaceCast<Processor::InterfaceLookup>(
            member->ExportedObjectBase::GetInterface(Processor::kInterfaceLookupId));
    if (!made) continue;
    Processor::ProtectedObject::Guard guard(lock_);
    // Two threads may have asked the same member at once; the first stored lookup stays and the
    // later one is dropped.
    if (entry->lookup.Stored() == nullptr) entry->lookup.Assign(made.get());
  }
  if (!missing.empty()) {
    // Read again from the entries, so that callers get the stored lookups in list order, whichever
    // thread filled them. A member that gave none stays null and is asked again next time: with
    // the second of three gone, the result is first, null, third.
    lookups.clear();
    Processor::ProtectedObject::Guard guard(lock_);
    for (const auto& entry : entries_) lookups.push_back(entry->lookup.Resolve());
  }
  return lookups;
}

ResultRef<Processor::RemoteProxy> ExportSetLookup::QueryMemberById(uint32_t memberId) {
  // Searches a copied list with no lock held. If two members share an id, the earlier one hides
  // the later; if none has it, the result is empty.
  for (ResultRef<Processor::InterfaceLookup>& lookup : Lookups()) {
    if (!lookup) continue;
    ResultRef<Processor::RemoteProxy> member = lookup->QueryMemberById(memberId);
    if (member) return member;
  }
  return {};
}

ResultRef<Processor::RemoteProxy> ExportSetLookup::QueryMemberByName(std::string_view name,
                                                                     bool ignoreCase) {
  for (ResultRef<Processor::InterfaceLookup>& lookup : Lookups()) {
    if (!lookup) continue;
    ResultRef<Processor::RemoteProxy> member = lookup->QueryMemberByName(name, ignoreCase);
    if (member) return member;
  }
  return {};
}

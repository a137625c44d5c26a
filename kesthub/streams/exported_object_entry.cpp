#include "streams/exported_object_entry.h"

#include <utility>

#include "bus/object_table.h"
#include "interfaces/interface_cast.h"
#include "streams/context_adapters.h"

namespace Processor {

ExportedObjectEntry::ExportedObjectEntry(ObjectTable& /*table*/, const InterfaceRef& object,
                                         Pool* pool)
    : target_(object.BorrowTarget()), pool_(pool), view_(object.Pair()) {
  AddRefTo(target_);
  AddRefTo(pool_);
}

ExportedObjectEntry::~ExportedObjectEntry() {
  delete __atomic_load_n(&dispatcher_, __ATOMIC_ACQUIRE);
  ReleaseOf(std::exchange(target_, nullptr));
  ReleaseOf(std::exchange(pool_, nullptr));
}

ResultRef<ExportedObjectEntry> ExportedObjectEntry::Make(ObjectTable& table,
                                                         const InterfaceRef& object) {
  // The table's pool when it holds one: the singleton's lock costs more
  // than the rest of taking a parked entry.
  Pool* const shared = static_cast<Pool*>(table.SharedForEntries());
  ResultRef<Pool> pool = shared != nullptr ? ResultRef<Pool>(shared) : Pool::Get();
  ExportedObjectEntry* reused = pool->Take();
  if (reused == nullptr) {
    return ResultRef<ExportedObjectEntry>::Adopt(new ExportedObjectEntry(table, object, pool.get()));
  }
  // Nobody else can reach a parked entry: its weak links were cleared when
  // its count fell to 0, and its table node went before that.
  RefObject* base = reused;
  base->AddRef();
  if (const GCHandle handle = base->CollectorHandle(); handle != 0) GCReuseObject(handle);
  // A release store (a plain one on this processor, where a sequentially
  // consistent store is an exchange): the entry reaches other threads only
  // through the table's lock.
  __atomic_store_n(&reused->count_, 1, __ATOMIC_RELEASE);
  reused->view_ = object.Pair();
  reused->target_ = object.BorrowTarget();  // the caller holds `object`
  AddRefTo(reused->target_);
  reused->pool_ = pool.Detach();
  return ResultRef<ExportedObjectEntry>::Adopt(reused);
}

void ExportedObjectEntry::Destroy() noexcept {
  const GCHandle handle = CollectorHandle();
  if (handle != 0 && GCReleaseObject(handle, 0) == 0) return;
  // Nobody else reaches the entry now: its pool reference is its own.
  Pool* pool = std::exchange(pool_, nullptr);
  if (pool == nullptr) {
    DeleteSelf();
    return;
  }
  // Only this thread reaches the entry now: most never made a dispatcher
  // cell, and those skip the exchange (a locked operation).
  if (__atomic_load_n(&dispatcher_, __ATOMIC_ACQUIRE) != nullptr) {
    delete __atomic_exchange_n(&dispatcher_, nullptr, __ATOMIC_ACQ_REL);
  }
  // The object goes here, before the entry is parked: its destructor may
  // export again and so take a parked entry.
  ReleaseOf(std::exchange(target_, nullptr));
  view_ = {};
  if (!pool->Give(this)) DeleteSelf();
  // Last, and without touching the entry: the pool's end deletes what it
  // holds, this entry included.
  pool->Release();
}

MetaClass* ExportedObjectEntry::GetMetaClass() const { return MetaClassOf<ExtensibleObject>(); }

InterfaceRef ExportedObjectEntry::GetObject() {
  // The caller's reference to the entry keeps the entry's on the object.
  if (target_ == nullptr) ThrowNullReference();
  target_->AddRef();  // the view's metaclass releases the same object
  return InterfaceRef::Adopt(view_.object, view_.metaclass);
}

bool ExportedObjectEntry::AdjustCount(int32_t delta) {
  return __atomic_add_fetch(&count_, delta, __ATOMIC_SEQ_CST) < 1;
}

ResultRef<MemberDispatcher> ExportedObjectEntry::Dispatcher() {
  MemberRefPtr<MemberDispatcher>* cell = __atomic_load_n(&dispatcher_, __ATOMIC_ACQUIRE);
  if (cell != nullptr) {
    ResultRef<MemberDispatcher> cached = cell->Resolve();
    if (cached) return cached;
  }
  ResultRef<MemberDispatcher> made = QueryInterface<MemberDispatcher>(GetObject());
  if (!made) return made;
  if (cell == nullptr) {
    auto* fresh = new MemberRefPtr<MemberDispatcher>(this);
    MemberRefPtr<MemberDispatcher>* expected = nullptr;
    if (__atomic_compare_exchange_n(&dispatcher_, &expected, fresh, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      cell = fresh;
    } else {
      delete fresh;  // another caller made the cell first
      cell = expected;
    }
  }
  cell->Assign(made.get());
  return made;
}

InterfaceRef ExportedObjectEntry::GetInterface(uint32_t id) {
  switch (id) {
    case kRootInterfaceId: return MakeInterfaceRef<RefObject>(this);
    case ExtensibleObject::kInterfaceId: return MakeInterfaceRef<ExtensibleObject>(this);
    case kSurrogateId: return {};
    case kMemberDispatcherId: {
      ResultRef<MemberDispatcher> dispatcher = Dispatcher();
      if (!dispatcher) return {};
      return InterfaceRef::Adopt(static_cast<MemberDispatcher*>(dispatcher.Detach()),
                                 MetaClassOf<MemberDispatcher>());
    }
    case Kestrum::Context::kInterfaceId: {
      // The object's context as "Kestrum.Context": the adapter registered
      // there while anyone holds it, else a new one.
      if (target_ == nullptr) return {};
      const ResultRef<ChunkContainer> context = QueryObject<ChunkContainer>(target_);
      const ResultRef<ContextAdapter> adapter = ContextAdapter::FindOrMake(context.get());
      return adapter ? MakeInterfaceRef<Kestrum::Context>(adapter.get()) : InterfaceRef();
    }
    default: {
      if (target_ == nullptr) return {};
      return target_->GetInterface(id);
    }
  }
}

}  // namespace Processor

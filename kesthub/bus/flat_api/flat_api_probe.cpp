// A test copy of the shared library (libkesthub_bus_probe.so: the library's
// objects, its load and unload, and this file) with one more entry point,
// which makes an exported object and registers it under a fresh owner id, as
// an object storage would. The flat-API checks reach it only through the
// exports.
#include <cstring>

#include "bus/handler_table.h"
#include "bus/object_registry.h"
#include "bus/thunk_pool.h"
#include "interfaces/interface_cast.h"
#include "siblings/memhost/memhost.h"

namespace {

// An exported object whose invoke and AddReference entries are thunks bound
// to its own methods. A fast invoke answers {44011, 24, 0, 0, 0, sum of the
// two argument words at 32 and 36}.
class ProbeObject final : public virtual ExportableObject {
 public:
  explicit ProbeObject(uint32_t context)
      : context_(context), pool_(this), registry_(this, ObjectRegistry::Instance().get()) {
    FillDefaultHandlers(table_);
    table_.invoke = reinterpret_cast<RequestHandler>(
        RequireThunk(pool_.Bind(TrampolineOf<&ProbeObject::Invoke>)));
    table_.addReference = reinterpret_cast<ReferenceHandler>(
        RequireThunk(pool_.Bind(TrampolineOf<&ProbeObject::AddReference>)));
  }

  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::OwnCast<ExportableObject>(this, id);
  }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<ExportableObject>();
  }
  const HandlerTable* GetHandlerTable() override { return &table_; }
  Processor::ResultRef<ExportedObject> GetExportTarget() override {
    return Processor::ResultRef<ExportedObject>(this);
  }
  Processor::ResultRef<ExportedObject> GetBoundObject() override { return GetExportTarget(); }
  uint32_t GetContext() override { return context_; }
  Processor::ResultRef<Processor::RefObject> GetProvider() override { return {}; }

 private:
  static uintptr_t RequireThunk(uintptr_t thunk) {
    if (thunk == 0) throw Common::Error(OutOfMemoryError());
    return thunk;
  }
  void Invoke(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) noexcept {
    if (request == nullptr || replyOut == nullptr || request->size < 40) return;
    uint32_t a;
    uint32_t b;
    std::memcpy(&a, reinterpret_cast<const uint8_t*>(request) + 32, 4);
    std::memcpy(&b, reinterpret_cast<const uint8_t*>(request) + 36, 4);
    auto* reply = static_cast<uint8_t*>(KestrumAlloc(24));
    std::memset(reply, 0, 24);
    const uint32_t words[] = {KESTRUM_REPLY_FAST, 24, 0, 0, 0, a + b};
    std::memcpy(reply, words, sizeof words);
    *replyOut = reinterpret_cast<KestrumTaggedBlock*>(reply);
  }
  bool AddReference(const KestrumTaggedBlock*, KestrumTaggedBlock**) noexcept { return true; }

  uint32_t context_;
  CallbackThunkTable pool_;
  HandlerTable table_;
  // Keeps the registry alive while the object is registered, as storages do.
  Processor::MemberRefPtr<ObjectRegistry, Processor::kMemberPinned> registry_;
};

}  // namespace

// The owner id of a new exported object with the given context value; 0 on
// failure. The registry holds the object until the id is unregistered.
extern "C" __attribute__((visibility("default"))) uint32_t BusProbeExportObject(uint32_t context) {
  try {
    auto registry = ObjectRegistry::Instance();
    auto object = Processor::ResultRef<ProbeObject>::Adopt(new ProbeObject(context));
    return registry->RegisterNew(Processor::MakeInterfaceRef<ExportableObject>(object.get()));
  } catch (...) {
    return 0;
  }
}

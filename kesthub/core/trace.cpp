#include "core/trace.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/binary_buffer.h"
#include "core/formatter.h"
#include "core/variant.h"

namespace {

std::atomic<int32_t> threshold{kDefaultTraceLevel};
std::atomic<ErrorTextFormatter> errorTextFormatter{nullptr};

// One registered listener. Deliveries count themselves in `inFlight` while
// they call it, so that removal can wait for them; `removed` stops new ones.
struct ListenerEntry {
  uint32_t id;
  TraceListener listener;
  std::atomic<bool> removed{false};
  std::atomic<uint32_t> inFlight{0};
};

using ListenerList = std::vector<std::shared_ptr<ListenerEntry>>;

// The list is replaced, never changed in place: a delivery works on the
// snapshot it took, so registration may go on while messages are delivered.
// Held through a pointer that is never freed, so that tracing from static
// destructors at unload stays safe.
struct ListenerRegistry {
  std::mutex mutex;
  std::shared_ptr<const ListenerList> list;  // guarded by mutex
  uint32_t nextId = 1;                       // guarded by mutex
  std::atomic<bool> any{false};
};

ListenerRegistry& Registry() {
  static ListenerRegistry* registry = new ListenerRegistry;
  return *registry;
}

std::shared_ptr<const ListenerList> Snapshot() {
  ListenerRegistry& r = Registry();
  if (!r.any.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.list;
}

// The entries whose callbacks this thread is inside, innermost last.
thread_local std::vector<const ListenerEntry*> callingStack;

// Calls `call` for every live listener of the snapshot, in order.
template <typename Call>
void ForEachListener(Call&& call) {
  std::shared_ptr<const ListenerList> list = Snapshot();
  if (!list) return;
  for (const std::shared_ptr<ListenerEntry>& entry : *list) {
    if (entry->removed.load()) continue;
    entry->inFlight.fetch_add(1);
    if (entry->removed.load()) {
      entry->inFlight.fetch_sub(1);
      continue;
    }
    callingStack.push_back(entry.get());
    try {
      call(entry->listener);
    } catch (...) {
      // A host's callback must not throw; if one does, the message still
      // reaches the listeners after it and the tracing code goes on.
    }
    callingStack.pop_back();
    entry->inFlight.fetch_sub(1);
  }
}

bool Delivered(int32_t level) { return level >= threshold.load(std::memory_order_relaxed); }

// The default sink: it composes what it is given and keeps nothing.
void DefaultTextSink(int32_t, uint32_t, uint32_t, const Processor::String&) {}

void DefaultFieldsSink(int32_t, uint32_t, uint32_t, const Processor::String& text,
                       const TraceField* fields, uint32_t count) {
  Processor::String composed = ComposeTraceText(text, fields, count);
  (void)composed;
}

void DefaultErrorSink(int32_t, const ErrorRecordRef& record) {
  Processor::String text = ErrorTraceText(record.get());
  (void)text.getTerminatedBuffer();
}

bool IsSecret(const TraceField& f) { return (f.value.type & kTraceFieldSecret) != 0; }

// Fields as listeners see them: secret values replaced by an empty value
// that keeps the secret mark.
constexpr uint32_t kInlineFields = 16;

class MaskedFields {
 public:
  MaskedFields(const TraceField* fields, uint32_t count) : fields_(fields) {
    bool anySecret = false;
    for (uint32_t i = 0; i < count && !anySecret; ++i) anySecret = IsSecret(fields[i]);
    if (!anySecret) return;
    TraceField* copy = inline_.data();
    if (count > kInlineFields) {
      heap_.resize(count);
      copy = heap_.data();
    }
    for (uint32_t i = 0; i < count; ++i) {
      copy[i] = fields[i];
      if (IsSecret(fields[i])) {
        copy[i].value.type = kTraceFieldEmpty | kTraceFieldSecret;
        copy[i].value.words[0] = 0;
        copy[i].value.words[1] = 0;
      }
    }
    fields_ = copy;
  }
  MaskedFields(const MaskedFields&) = delete;
  MaskedFields& operator=(const MaskedFields&) = delete;

  const TraceField* get() const { return fields_; }

 private:
  const TraceField* fields_;
  std::array<TraceField, kInlineFields> inline_{};
  std::vector<TraceField> heap_;
};

}  // namespace

int32_t GetTraceLevel() { return threshold.load(std::memory_order_relaxed); }

void SetTraceLevel(int32_t level) { threshold.store(level, std::memory_order_relaxed); }

const char* TraceLevelName(int32_t level) {
  switch (level) {
    case kTraceDebug: return "debug";
    case kTraceInformation: return "information";
    case kTraceWarning: return "warning";
    case kTraceError: return "error";
    case kTraceCriticalError: return "critical error";
    case kTraceBlocked: return "blocked";
    default: return "unknown";
  }
}

uint32_t AddTraceListener(const TraceListener& listener) {
  ListenerRegistry& r = Registry();
  auto entry = std::make_shared<ListenerEntry>();
  entry->listener = listener;
  std::lock_guard<std::mutex> lock(r.mutex);
  entry->id = r.nextId++;
  if (r.nextId == 0) r.nextId = 1;
  auto next = std::make_shared<ListenerList>(r.list ? *r.list : ListenerList());
  next->push_back(entry);
  r.list = std::move(next);
  r.any.store(true, std::memory_order_release);
  return entry->id;
}

bool RemoveTraceListener(uint32_t id) {
  ListenerRegistry& r = Registry();
  std::shared_ptr<ListenerEntry> gone;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!r.list) return false;
    auto next = std::make_shared<ListenerList>();
    for (const auto& entry : *r.list) {
      if (entry->id == id) {
        gone = entry;
      } else {
        next->push_back(entry);
      }
    }
    if (!gone) return false;
    r.any.store(!next->empty(), std::memory_order_release);
    r.list = std::move(next);
  }
  gone->removed.store(true);
  // Deliveries that took an older snapshot may still be calling it; this
  // thread's own calls (a listener removing itself) do not count.
  const auto own = static_cast<uint32_t>(
      std::count(callingStack.begin(), callingStack.end(), gone.get()));
  while (gone->inFlight.load() > own) std::this_thread::yield();
  return true;
}

void TraceText(int32_t level, uint32_t facility, uint32_t number, const Processor::String& text) {
  if (!Delivered(level)) return;
  DefaultTextSink(level, facility, number, text);
  ForEachListener([&](const TraceListener& l) {
    if (l.text != nullptr) l.text(l.context, level, facility, number, text);
  });
}

void TraceFormatted(int32_t level, uint32_t facility, uint32_t number,
                    const Processor::String& pattern, const Processor::Variant* arguments,
                    uint32_t count) {
  if (!Delivered(level)) return;
  if (count == 0) {
    TraceText(level, facility, number, pattern);
    return;
  }
  Processor::String text;
  try {
    std::unique_ptr<Processor::MessageFormatter> formatter = Processor::CreateMessageFormatter();
    if (!formatter) {
      text = pattern;
    } else {
      formatter->Format(text, pattern, arguments, count);
    }
  } catch (...) {
    // The trace reports, it does not fail: an argument that cannot be
    // formatted leaves the pattern as it stands.
    text = pattern;
  }
  TraceText(level, facility, number, text);
}

void TraceFields(int32_t level, uint32_t facility, uint32_t number, const Processor::String& text,
                 const TraceField* fields, uint32_t count) {
  if (!Delivered(level)) return;
  if (fields == nullptr) count = 0;
  DefaultFieldsSink(level, facility, number, text, fields, count);
  std::unique_ptr<MaskedFields> masked;
  std::unique_ptr<Processor::String> composed;
  ForEachListener([&](const TraceListener& l) {
    if (l.fields != nullptr) {
      if (!masked) masked = std::make_unique<MaskedFields>(fields, count);
      l.fields(l.context, level, facility, number, text, masked->get(), count);
      return;
    }
    if (l.text == nullptr) return;
    if (!composed) {
      composed = std::make_unique<Processor::String>(ComposeTraceText(text, fields, count));
    }
    l.text(l.context, level, facility, number, *composed);
  });
}

void TraceMessage(int32_t level, const ErrorRecordRef& record) {
  if (!Delivered(level)) return;
  DefaultErrorSink(level, record);
  const uint32_t code = record.Code();
  std::unique_ptr<Processor::String> text;
  ForEachListener([&](const TraceListener& l) {
    if (l.error != nullptr) {
      l.error(l.context, level, record);
      return;
    }
    if (l.text == nullptr) return;
    if (!text) text = std::make_unique<Processor::String>(ErrorTraceText(record.get()));
    l.text(l.context, level, ErrorCodeFacility(code), ErrorCodeNumber(code), *text);
  });
}

void TraceMessage(int32_t level, const Processor::String& text) { TraceText(level, 0, 0, text); }

Processor::Variant TraceFieldValue(const TraceValue& v) {
  using Processor::Variant;
  switch (v.type & ~kTraceFieldSecret) {
    case kTraceFieldLong: return Variant(v.long32);
    case kTraceFieldDate: return Variant::FromDate(v.number);
    case kTraceFieldDouble: return Variant(v.number);
    case kTraceFieldWideText: return Variant(v.wideText);
    case kTraceFieldLong64: return Variant(v.long64);
    case kTraceFieldULong64: return Variant(v.ulong64);
    case kTraceFieldNarrowText: return Variant::FromNarrowText(v.narrowText);
    case kTraceFieldBool: return Variant(v.boolean != 0);
    case kTraceFieldBinary:
      if (v.binary.bytes == nullptr) return Variant();
      return Variant(Processor::BinaryBuffer::Copy(v.binary.bytes, v.binary.count));
    default: return Variant();
  }
}

Processor::String TraceFieldText(const TraceValue& v) {
  try {
    return TraceFieldValue(v).ToString();
  } catch (...) {
    // A value without a text (a binary too large for one, memory short)
    // shows as empty; the message itself still goes out.
    return Processor::String();
  }
}

Processor::String ComposeTraceText(const Processor::String& text, const TraceField* fields,
                                   uint32_t count) {
  Processor::String out(text);
  if (fields == nullptr || count == 0) return out;
  out.append(u"; ");
  for (uint32_t i = 0; i < count; ++i) {
    if (i > 0) out.append(u", ");
    out.append(Processor::String(fields[i].name));
    out.append(u"=\"");
    out.append(IsSecret(fields[i]) ? Processor::String(u"***") : TraceFieldText(fields[i].value));
    out.append(u'"');
  }
  return out;
}

void SetErrorTextFormatter(ErrorTextFormatter formatter) { errorTextFormatter.store(formatter); }

Processor::String ErrorTraceText(const ErrorRecord* record) {
  if (ErrorTextFormatter f = errorTextFormatter.load(); f != nullptr) return f(record);
  if (record == nullptr) return Processor::String();
  return record->Text();
}

// The in-memory stand-in for the stream subsystem in the enumerator tests
// and benchmarks: a bounded channel of headers, items and end marks that
// blocks both sides and reports its reader's release, and the seam over it,
// for tests that look at what a marshaller wrote item by item; and the
// scope of the real seam, for tests that need only what a reader reads.
// Tests and benchmarks only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/error.h"
#include "enumerators/marshal_seam.h"
#include "enumerators/marshal_streams.h"
#include "interfaces/interface_impl.h"
#include "platform/sync_handle.h"

namespace Kestrum::testing {

using Processor::InterfaceRef;
using Processor::ResultRef;
using Processor::Variant;

// A bounded channel of items, headers and end marks, blocking both sides,
// that reports its reader's release.
struct Channel {
  enum Kind { kHeader, kItem, kEnd };
  struct Entry {
    Kind kind;
    Variant value;
    uint8_t streamKind;
  };
  explicit Channel(size_t capacity) : capacity(capacity) {}

  bool Push(Entry entry) {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return readerGone || entries.size() < capacity; });
    if (readerGone) return false;
    entries.push_back(std::move(entry));
    log.push_back(entries.back());
    changed.notify_all();
    return true;
  }
  // False at the end of the stream.
  bool Pop(Entry& entry) {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return writerGone || !entries.empty(); });
    if (entries.empty()) return false;
    entry = std::move(entries.front());
    entries.pop_front();
    changed.notify_all();
    return true;
  }
  void ReleaseReader() {
    std::lock_guard<std::mutex> hold(lock);
    readerGone = true;
    gone.Set();
    changed.notify_all();
  }
  void ReleaseWriter() {
    std::lock_guard<std::mutex> hold(lock);
    writerGone = true;
    changed.notify_all();
  }
  // What was written, as {kind, value} with values for items.
  std::vector<std::pair<Kind, uint32_t>> Log() {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<std::pair<Kind, uint32_t>> out;
    for (const Entry& e : log) {
      out.push_back({e.kind, e.kind == kItem     ? e.value.ToULong()
                             : e.kind == kHeader ? e.streamKind
                                                 : 0u});
    }
    return out;
  }

  const size_t capacity;
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Entry> entries;
  std::vector<Entry> log;
  bool readerGone = false;
  bool writerGone = false;
  Processor::Event gone{true, false};
};

class TestStream : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x55550030;
  std::shared_ptr<Channel> channel;
};
class StreamEnd final : public TestStream {
 public:
  StreamEnd(std::shared_ptr<Channel> c, bool reading) : reading_(reading) {
    channel = std::move(c);
  }
  ~StreamEnd() override {
    if (reading_) {
      channel->ReleaseReader();
    } else {
      channel->ReleaseWriter();
    }
  }
  InterfaceRef GetInterface(uint32_t id) override {
    return Processor::OwnCast<TestStream>(this, id);
  }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<TestStream>();
  }

 private:
  bool reading_;
};

inline std::shared_ptr<Channel> ChannelOf(const InterfaceRef& stream) {
  ResultRef<TestStream> end = Processor::QueryInterface<TestStream>(stream);
  if (!end) ThrowInvalidStream();
  return end->channel;
}

class ChannelWriter final : public ItemWriter {
 public:
  explicit ChannelWriter(std::shared_ptr<Channel> c) : channel_(std::move(c)) {}
  bool Write(const Variant& value) override { return channel_->Push({Channel::kItem, value, 0}); }
  void End() override { channel_->Push({Channel::kEnd, {}, 0}); }
  HANDLE ReaderGone() override { return channel_->gone.Handle(); }

 private:
  std::shared_ptr<Channel> channel_;
};

class ChannelReader final : public ItemReader {
 public:
  explicit ChannelReader(std::shared_ptr<Channel> c) : channel_(std::move(c)) {}
  bool Read(Variant& value) override {
    Channel::Entry entry;
    if (!channel_->Pop(entry) || entry.kind != Channel::kItem) return false;
    value = entry.value;
    return true;
  }

 private:
  std::shared_ptr<Channel> channel_;
};

inline size_t g_channelCapacity = 64;
// Stream pairs made through the seam.
inline std::atomic<int> g_pairsMade{0};

inline const MarshalSeam kChannelSeam = {
    [](const InterfaceRef& ostream, uint8_t kind) {
      if (!ChannelOf(ostream)->Push({Channel::kHeader, {}, kind})) ThrowInvalidStream();
    },
    [](const InterfaceRef& ostream, uint32_t) -> std::unique_ptr<ItemWriter> {
      return std::make_unique<ChannelWriter>(ChannelOf(ostream));
    },
    [](const InterfaceRef& istream, uint8_t kind,
       Processor::RefObject*) -> std::unique_ptr<ItemReader> {
      std::shared_ptr<Channel> channel = ChannelOf(istream);
      Channel::Entry header;
      if (channel->Pop(header) && (header.kind != Channel::kHeader || header.streamKind != kind)) {
        ThrowError(0x470008, u"Data stream is corrupted.");
      }
      return std::make_unique<ChannelReader>(channel);
    },
    [](uint32_t) {
      g_pairsMade++;
      auto channel = std::make_shared<Channel>(g_channelCapacity);
      return StreamPair{AdoptInterfaceRef<TestStream>(new StreamEnd(channel, true)),
                        AdoptInterfaceRef<TestStream>(new StreamEnd(channel, false))};
    },
    nullptr};

class ChannelSeamScope {
 public:
  explicit ChannelSeamScope(size_t capacity = 64) {
    g_channelCapacity = capacity;
    previous_ = SetMarshalSeam(&kChannelSeam);
  }
  // The seam before, the stream pair's where start-up installed it.
  ~ChannelSeamScope() { SetMarshalSeam(previous_); }

 private:
  const MarshalSeam* previous_;
};

// The stream subsystem's seam, as the library's start-up installs it.
class StreamPairSeamScope {
 public:
  StreamPairSeamScope() : previous_(SetMarshalSeam(&StreamPairMarshalSeam())) {}
  ~StreamPairSeamScope() { SetMarshalSeam(previous_); }
  StreamPairSeamScope(const StreamPairSeamScope&) = delete;
  StreamPairSeamScope& operator=(const StreamPairSeamScope&) = delete;

 private:
  const MarshalSeam* previous_;
};

}  // namespace Kestrum::testing

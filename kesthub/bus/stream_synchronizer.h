// The stream synchronizer: what the serving side of a synchronised stream
// puts between an object's raw streams and the stream object that carries
// them to a peer, so that the peer paces the reads (read windows handed out
// in length-prefixed frames) and learns when its writes have reached the
// object. The streams subsystem opens it for stream requests that ask for
// synchronisation and reaches its two control faces through their proxies.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "bus/raw_stream.h"
#include "core/member_ref.h"
#include "interfaces/interface_description.h"

namespace Kestrum {

// "Kestrum.InputStreamSynchronizer": opens read windows on the serving side.
class InputStreamSynchronizer : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x7f08eae0;
  static constexpr const char kInterfaceName[] = "Kestrum.InputStreamSynchronizer";
  static constexpr uint32_t kStartReadingId = 0x80e42ad2;
  static constexpr uint32_t kCloseInputStreamId = 0xd36138e3;
  // Byte counts, compared unsigned. A minimum above the maximum is taken as
  // the maximum.
  virtual void StartReading(uint64_t minBytes, uint64_t maxBytes) = 0;
  virtual void CloseInputStream() = 0;
};

// "Kestrum.OutputStreamSynchronizer": waits for the serving side's writes.
class OutputStreamSynchronizer : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x4e9f0f1c;
  static constexpr const char kInterfaceName[] = "Kestrum.OutputStreamSynchronizer";
  static constexpr uint32_t kWaitForWriteCompleteId = 0x254f3c55;
  virtual void WaitForWriteComplete(uint64_t bytes) = 0;
};

}  // namespace Kestrum

namespace Processor {

// The frame a reader of the synchronizer sees: an 8-byte little-endian
// length n, then n bytes of the object's input; n = 0 ends the window.
constexpr uint32_t kSyncFrameHeaderSize = 8;
// The most data bytes one frame takes ahead for a reader whose buffer holds
// no more than a header.
constexpr uint32_t kSyncPrefetchLimit = 64 * 1024;

// Fast-invoke request sizes of the control members: the 32-byte head and
// their u64 arguments at offset 32 (and 40).
constexpr uint32_t kStartReadingRequestSize = 48;
constexpr uint32_t kWaitForWriteRequestSize = 40;

// The synchronizer over one object's raw input and output (either may be
// absent). Counted; owned by the stream object that reads and writes
// through it and by the peer's proxies of its control faces.
// Thread-safe: reads, writes and the control calls may come from different
// threads; reads are served one at a time (the partly delivered frame
// belongs to the stream, not to a caller). A read waiting for a window and
// WaitForWriteComplete block their thread without limit; CloseInputStream
// releases the first.
class StreamSynchronizer final : public virtual StreamErrorSource,
                                 public virtual Kestrum::OutputStreamSynchronizer,
                                 public virtual Kestrum::InputStreamSynchronizer,
                                 public virtual RawInputStream,
                                 public virtual RawOutputStream {
 public:
  StreamSynchronizer(RawInputStream* input, RawOutputStream* output) noexcept;
  ~StreamSynchronizer() override;

  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override;

  // RawInputStream: frames of the open window; waits while no window is
  // open; 0 once the input is closed or gone. minCount is not used: a
  // window's frames arrive as the object's input yields them.
  uint64_t Read(void* buffer, uint64_t minCount, uint64_t maxCount) override;
  // RawOutputStream: the object's output's Write with the same arguments;
  // the null-reference error when there is no output.
  uint64_t Write(const void* buffer, uint64_t minCount, uint64_t maxCount) override;

  void StartReading(uint64_t minBytes, uint64_t maxBytes) override;
  void CloseInputStream() override;
  void WaitForWriteComplete(uint64_t bytes) override;

  // The fast-invoke members of the two control faces, by member id.
  static const StubEntry kStubTable[3];

 private:
  uint64_t ReadSource(std::unique_lock<std::mutex>& lock, void* buffer, uint64_t lo, uint64_t hi);
  uint64_t CopyPending(uint8_t* buffer, uint64_t size);
  void CloseWindow() noexcept;

  MemberRefPtr<RawInputStream> input_;
  MemberRefPtr<RawOutputStream> output_;

  // Guards the window, the written count and the input's presence; every
  // 64-bit field is read and written under it.
  std::mutex mutex_;
  std::condition_variable windowChanged_;
  std::condition_variable writtenChanged_;
  uint64_t written_ = 0;
  uint64_t windowMin_ = 0;
  uint64_t windowMax_ = 0;  // 0: no window open
  uint64_t windowRead_ = 0;
  bool inputClosed_ = false;

  // The reader's side: one Read at a time holds readMutex_, and with it the
  // frame still being delivered.
  std::mutex readMutex_;
  uint64_t pendingValue_ = 0;   // length word of the frame being delivered
  uint32_t pendingHeader_ = 0;  // header bytes still to deliver, 0 to 8
  uint32_t pendingData_ = 0;    // prefetched data bytes still to deliver
  uint32_t pendingPos_ = 0;
  bool pendingEnd_ = false;     // the frame being delivered ends the window
  // What a reader with room only for a header gets of its frame's data
  // next: taken ahead from the input, up to kSyncPrefetchLimit, so that a
  // reader that reads each header on its own (the requesting side's
  // synchronised stream) still gets whole windows in one frame.
  std::vector<uint8_t> prefetch_;
};

// A new synchronizer over the object's streams, seen as its RawInputStream
// face, counted. Either stream may be null.
ResultRef<StreamSynchronizer> CreateStreamSynchronizer(RawInputStream* input,
                                                       RawOutputStream* output);

}  // namespace Processor

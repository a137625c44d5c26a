/*
 * Checks SynchronizedStream and the opening of remote streams against doubles held in memory. In
 * the first half a Rig joins a Frames object, an endpoint over it and one Recorder, so a test
 * scripts the incoming bytes, reads or writes, then looks at the bytes sent and the synchronizer
 * calls. In the second half OpenRemoteStream calls a plain function that takes its answers from
 * g_script and notes each request in g_askedKinds. These globals are shared, so the fixture resets
 * them before each test, and a test fills the script before it opens anything.
 */
#include "streams/synchronized_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "boundary/error_block.h"
#include "boundary/tagged_block_writer.h"
#include "bus/object_table.h"
#include "core/error.h"
#include "core/startup_steps.h"
#include "interfaces/interface_cast.h"
#include "siblings/memhost/memhost.h"
#include "streams/imported_object_entry.h"

namespace Processor {
namespace {

// The bytes a remote side would have written: what the endpoint reads.
class Frames final : public DuplexRawStream {
 public:
  // Ignores the minimum and gives what is left, so a cut sequence shows up as a short count: with
  // 5 bytes left, a request for 8 returns 5, and the next one returns 0.
  uint64_t Read(void* buffer, uint64_t, uint64_t maxCount) override {
    const uint64_t n = std::min<uint64_t>(maxCount, data.size() - position);
    std::memcpy(buffer, data.data() + position, n);
    position += n;
    return n;
  }
  uint64_t Write(const void* buffer, uint64_t, uint64_t maxCount) override {
    written.append(static_cast<const char*>(buffer), maxCount);
    return maxCount;
  }
  // Appends the length as eight bytes, lowest first, so 3 becomes 03 and seven zeros. Nothing ties
  // it to the data that follows, which lets a test announce more than it supplies.
  void Header(uint64_t length) {
    for (int i = 0; i < 8; ++i) data.push_back(static_cast<char>(length >> (8 * i)));
  }
  void Block(const std::string& bytes) {
    Header(bytes.size());
    data += bytes;
  }
  std::string data;
  std::string written;
  size_t position = 0;
};

// The remote synchronizers, as their proxies would be called.
class Recorder final : public Kestrum::InputStreamSynchronizer,
                       public Kestrum::OutputStreamSynchronizer {
 public:
  void StartReading(uint64_t lo, uint64_t hi) override {
    calls.push_back("start " + std::to_string(lo) + " " + std::to_string(hi));
  }
  void CloseInputStream() override { calls.push_back("close"); }
  void WaitForWriteComplete(uint64_t n) override { calls.push_back("wait " + std::to_string(n)); }
  // One list for both interfaces, so the order of a wait and a window is visible.
  std::vector<std::string> calls;
};

// Gives 0 when the call returns normally. Only Common::Error is turned into a code; another
// exception leaves the helper and fails the test.
uint32_t CodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

// Built from the far end inwards: the descriptor given to OpenQueryStream is then used to make the
// endpoint, and the stream under test goes over that endpoint. The Rig keeps references to the
// doubles, so a test can fill and inspect them afterwards.
struct Rig {
  Rig() {
    frames = ResultRef<Frames>::Adopt(new Frames);
    recorder = ResultRef<Recorder>::Adopt(new Recorder);
    TransportDescriptor d;
    d.kind = 0x1300;
    exported = OpenQueryStream(frames.get(), d);
    endpoint = CreateStreamEndpoint(d, exported.get(), EntrySource::kThisLibrary);
    stream = ResultRef<SynchronizedStream>::Adopt(
        new SynchronizedStream(endpoint.get(), recorder.get(), recorder.get()));
  }
  ResultRef<Frames> frames;
  ResultRef<Recorder> recorder;
  ResultRef<RefObject> exported;
  ResultRef<StreamEndpoint> endpoint;
  ResultRef<SynchronizedStream> stream;
};

TEST(SynchronizedStreamTest, ReadsAsATable) {
  struct Case {
    const char* name;
    std::function<void(Frames&)> frames;
    uint64_t lo, hi;
    uint64_t count;     // when no error
    uint32_t error;     // 0: none
    std::string bytes;  // what the buffer holds
  };
  const Case cases[] = {
      {"maximum 0 sends nothing", [](Frames&) {}, 0, 0, 0, 0, ""},
      {"first block 0", [](Frames& f) { f.Header(0); }, 1, 16, 0, 0, ""},
      {"blocks 3 and 5",
       [](Frames& f) {
         // Eight bytes of payload take 11 + 13 + 8 = 32 bytes here, since each block has its own
         // header and the zero header closes the window.
         f.Block("abc");
         f.Block("defgh");
         f.Header(0);
       },
       1, 16, 8, 0, "abcdefgh"},
      {"a block past the maximum", [](Frames& f) { f.Block("abcde"); }, 1, 4, 0, 0x120029, ""},
      {"a length that wraps the sum",
       [](Frames& f) {
         // The second length is 2^64 - 8. Added to the 8 bytes already read it wraps to 0, which
         // would pass a check of the sum against 16; compared with the 8 bytes still free, it is
         // refused.
         f.Block("12345678");
         f.Header(~uint64_t{0} - 7);
         f.data += "overflowing bytes";
       },
       1, 16, 0, 0x120029, ""},
      {"a five-byte header", [](Frames& f) { f.data = "\x03\x00\x00\x00\x00"; }, 1, 16, 0,
       0x120029, ""},
      {"a short block", [](Frames& f) { f.Header(6), f.data += "abc"; }, 1, 16, 0, 0x120029, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.frames(*rig.frames);
    // One byte more than the maximum, marked '#', shows a write past the window. It also gives the
    // case with maximum 0 a real buffer.
    std::vector<char> buffer(c.hi + 1, '#');
    uint64_t count = 0;
    EXPECT_EQ(CodeOf([&] { count = rig.stream->Read(buffer.data(), c.lo, c.hi); }), c.error);
    if (c.error == 0) {
      EXPECT_EQ(count, c.count);
      EXPECT_EQ(std::string(buffer.data(), count), c.bytes);
      EXPECT_EQ(buffer[c.hi], '#');
      if (c.hi == 0) {
        EXPECT_TRUE(rig.recorder->calls.empty());
      }
    } else {
      // The input has ended for good: later reads fail without a window.
      const size_t calls = rig.recorder->calls.size();
      EXPECT_EQ(CodeOf([&] { rig.stream->Read(buffer.data(), 1, 1); }), 0x120029u);
      EXPECT_EQ(rig.recorder->calls.size(), calls);
    }
  }
}

// The read has to report the five written bytes before it opens its window, without a call of
// Flush by the user of the stream.
TEST(SynchronizedStreamTest, UnreportedWritesAreWaitedForBeforeTheWindow) {
  Rig rig;
  EXPECT_EQ(rig.stream->Write("hello", 5, 5), 5u);
  EXPECT_EQ(rig.frames->written, "hello");
  rig.frames->Header(0);
  char buffer[4];
  EXPECT_EQ(rig.stream->Read(buffer, 1, 4), 0u);
  EXPECT_EQ(rig.recorder->calls, (std::vector<std::string>{"wait 5", "start 1 4"}));
  EXPECT_EQ(rig.stream->BytesReported(), 5u);
}

TEST(SynchronizedStreamTest, NoInputSynchronizerIsAControlFailure) {
  Rig rig;
  const ResultRef<SynchronizedStream> writeOnly = ResultRef<SynchronizedStream>::Adopt(
      new SynchronizedStream(rig.endpoint.get(), nullptr, rig.recorder.get()));
  char buffer[4];
  EXPECT_EQ(CodeOf([&] { writeOnly->Read(buffer, 1, 4); }), 0x120029u);
  // The missing input synchronizer takes away reading alone: writing and flushing are still
  // offered over the same endpoint.
  EXPECT_FALSE(writeOnly->GetInterface(StreamFlush::kInterfaceId).Empty());
  EXPECT_FALSE(writeOnly->GetInterface(RawOutputStream::kInterfaceId).Empty());
}

TEST(SynchronizedStreamTest, TruncatedAndFlippedFramesGiveTheDataOrTheControlError) {
  Frames valid;
  valid.Block("abc");
  valid.Block("defgh");
  valid.Header(0);
  const std::string good = valid.data;
  // Needs a new Rig for each sequence, because a control failure ends the input of its stream for
  // good. On an error count stays 0.
  const auto readOnce = [](const std::string& bytes) {
    Rig rig;
    rig.frames->data = bytes;
    std::vector<char> buffer(16);
    uint64_t count = 0;
    const uint32_t code = CodeOf([&] { count = rig.stream->Read(buffer.data(), 1, 16); });
    EXPECT_TRUE(code == 0 || code == 0x120029u) << std::hex << code;
    EXPECT_LE(count, 16u);
    return code;
  };
  // Stops one byte short of the full 32, so each cut loses at least part of the closing header. A
  // cut at 11 falls exactly between two blocks and must fail too.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(readOnce(good.substr(0, cut)), 0x120029u) << "a cut frame sequence never ends well";
  }
  // A flip in a payload byte just changes a letter, while one in a header shifts the framing. Bit
  // 0 turns the first length from 3 into 2, so the next header starts at 'c' and reads 0x563, far
  // above the 14 bytes left.
  for (size_t bit = 0; bit < good.size() * 8; ++bit) {
    SCOPED_TRACE(bit);
    std::string flipped = good;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    readOnce(flipped);
  }
}

// --- Opening ---------------------------------------------------------------------------

// The sender's QueryStream: each request takes the next scripted answer.
struct Script {
  enum Kind { kOpen, kOpenOld, kError, kNothing } kind;
  // Read for kError alone.
  uint32_t code = 0;
};
// Must hold an answer for each request the test causes: the handler takes the front without
// checking for an empty queue.
std::deque<Script> g_script;
std::vector<uint32_t> g_askedKinds;
ResultRef<Frames> g_object;

void ScriptedQueryStream(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) {
  TransportDescriptor asked;
  ReadTransportDescriptor(TaggedBlockReader(request), asked, nullptr,
                          DescriptorSource::kThisProcess);
  g_askedKinds.push_back(asked.kind);
  // Copied, because the pop destroys the front element.
  const Script step = g_script.front();
  g_script.pop_front();
  TaggedBlockWriter reply(44014);
  if (step.kind == Script::kError) {
    ErrorRecordRef error = MakeErrorWithText(0, 0, step.code, u"scripted");
    *replyOut = MakeErrorBlock(44014, error.get());
    return;
  }
  if (step.kind != Script::kNothing) {
    TransportDescriptor d = asked;
    const ResultRef<RefObject> stream = OpenQueryStream(g_object.get(), d);
    // Added after the stream was opened, so the mark appears in the reply only.
    if (step.kind == Script::kOpenOld) d.kind |= 0x400;
    // Registered in the default table, the same one Open passes on for resolving the reply's
    // object.
    const ObjectTableId id =
        ObjectTable::Default()->Register(MakeInterfaceRef<RefObject>(stream.get()));
    reply.AddObjectRef(id.objectWord, id.interfaceId);
    AddTransportDescriptor(reply, d);
  } else {
    // A descriptor without an object reference: the reply is well formed but opens nothing.
    AddTransportDescriptor(reply, asked);
  }
  *replyOut = reply.CopyOut();
}

class Opening : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(StartupDefaultObjectTable()); }
  void SetUp() override {
    g_object = ResultRef<Frames>::Adopt(new Frames);
    g_script.clear();
    g_askedKinds.clear();
    sender = {};
    sender.queryStream = &ScriptedQueryStream;
  }
  void TearDown() override { g_object = {}; }
  // The object reference is arbitrary, as neither scripted handler looks at it.
  ResultRef<RefObject> Open(uint32_t kind) {
    return OpenRemoteStream(&sender, {0x1234, 0}, kind, ObjectTable::Default().get(),
                            EntrySource::kThisLibrary);
  }
  KestrumHandlerTable sender{};
};

// A 44014 reply as a sender hands it over, cut and flipped: a stream, no
// stream or a Common::Error, and never a call of a code address it names.
std::vector<uint8_t> g_reply;
void CannedQueryStream(const KestrumTaggedBlock*, KestrumTaggedBlock** replyOut) {
  // Too short for a block header, so no reply is delivered and replyOut stays as the caller left
  // it.
  if (g_reply.size() < 12) return;
  auto* block = static_cast<uint8_t*>(KestrumAlloc(g_reply.size()));
  std::memcpy(block, g_reply.data(), g_reply.size());
  // The size word is rewritten to the real length, so a cut reply agrees with its own header and
  // the damage is met in its elements.
  const auto size = static_cast<uint32_t>(g_reply.size());
  std::memcpy(block + 4, &size, 4);
  *replyOut = reinterpret_cast<KestrumTaggedBlock*>(block);
}

TEST_F(Opening, TruncatedAndFlippedRepliesAreRefusedCleanly) {
  // A valid reply naming code addresses that are no live entry.
  TaggedBlockWriter reply(44014);
  // A key no table of this test program hands out.
  reply.AddObjectRef(0x9ffffff0, 0);
  TransportDescriptor d;
  d.kind = 0x1902;
  d.value1 = 0x08048000;
  d.value2 = 0x08048010;
  AddTransportDescriptor(reply, d);
  const std::vector<uint8_t> good(reply.Data(), reply.Data() + reply.Size());
  KestrumHandlerTable canned{};
  canned.queryStream = &CannedQueryStream;
  // An empty result and a Common::Error both pass. The canned bytes are not used up, so a second
  // request with 0x40 added gets the same reply.
  const auto open = [&](std::vector<uint8_t> bytes) {
    g_reply = std::move(bytes);
    try {
      const ResultRef<RefObject> stream = OpenRemoteStream(
          &canned, {0x1234, 0}, 0x100, ObjectTable::Default().get(), EntrySource::kThisLibrary);
      EXPECT_FALSE(stream) << "no live entry: no stream";
    } catch (const Common::Error&) {
    }
  };
  // Includes the uncut reply, which must open nothing either.
  for (size_t cut = 0; cut <= good.size(); ++cut) {
    open(std::vector<uint8_t>(good.begin(), good.begin() + cut));
  }
  // The descriptor's bits (the header and the reference element stay).
  for (size_t bit = 28 * 8; bit < good.size() * 8; ++bit) {
    std::vector<uint8_t> flipped = good;
    flipped[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    open(flipped);
  }
}

TEST_F(Opening, AnOldServerIsRefused) {
  // One answer is enough, since 0x120027 is not among the errors that lead to a second request.
  g_script = {{Script::kOpenOld}};
  EXPECT_EQ(CodeOf([&] { Open(0x100); }), 0x120027u);
}

TEST_F(Opening, RetriesWith0x40AfterNothingOrAStreamErrorOnly) {
  struct Case {
    const char* name;
    std::deque<Script> script;
    uint32_t error;
    bool opened;
    // The kinds as the sender saw them: 0x100 is asked as 0x1100, and the second request adds
    // 0x40, giving 0x1140.
    std::vector<uint32_t> kinds;
  };
  const Case cases[] = {
      {"opened at once", {{Script::kOpen}}, 0, true, {0x1100}},
      {"0x120021 then opened", {{Script::kError, 0x120021}, {Script::kOpen}}, 0, true,
       {0x1100, 0x1140}},
      {"nothing twice", {{Script::kNothing}, {Script::kNothing}}, 0, false, {0x1100, 0x1140}},
      {"another error passes", {{Script::kError, 0x10001}}, 0x10001, false, {0x1100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_script = c.script;
    // SetUp runs once for the whole test, so the kinds of the previous case are cleared here.
    g_askedKinds.clear();
    ResultRef<RefObject> stream;
    EXPECT_EQ(CodeOf([&] { stream = Open(0x100); }), c.error);
    EXPECT_EQ(static_cast<bool>(stream), c.opened);
    EXPECT_EQ(g_askedKinds, c.kinds);
  }
}

TEST_F(Opening, ASynchronisedReplyGivesTheSynchronisedStream) {
  g_script = {{Script::kOpen}};
  const ResultRef<RefObject> stream = Open(0x300 | 0x800);
  ASSERT_TRUE(stream);
  EXPECT_FALSE(stream->GetInterface(StreamFlush::kInterfaceId).Empty());
  const ResultRef<RawOutputStream> output = QueryObject<RawOutputStream>(stream.get());
  ASSERT_TRUE(output);
  EXPECT_EQ(output->Write("sync", 4, 4), 4u);
  EXPECT_EQ(g_object->written, "sync");
  // The serving side's synchronizer counts what reached the object.
  const ResultRef<StreamFlush> flush = QueryObject<StreamFlush>(stream.get());
  ASSERT_TRUE(flush);
  // Returning is the check: Flush waits until the four bytes have been written at the far end, so
  // a wrong count there would hang the test.
  flush->Flush();
}

TEST_F(Opening, TheEntryCachesTheStreamWhileItLives) {
  // Declared before the entry, which is given its address, and so destroyed after it.
  KestrumHandlerTable handlers = sender;
  const ResultRef<ImportedObjectEntry> entry = ResultRef<ImportedObjectEntry>::Adopt(
      new ImportedObjectEntry(ObjectTable::Default().get(), {0, 0x62000001}, &handlers, 0));
  // Two answers, though one should be used: a second opening would then show in the count of
  // requests below instead of emptying the queue.
  g_script = {{Script::kOpen}, {Script::kOpen}};
  EXPECT_TRUE(entry->GetInterface(StreamFlush::kInterfaceId).Empty()) << "nothing opened yet";
  // Held to the end of the test, so the stream is still alive when it is asked for again.
  InterfaceRef first = entry->GetInterface(RawOutputStream::kInterfaceId);
  ASSERT_FALSE(first.Empty());
  const InterfaceRef again = entry->GetInterface(RawOutputStream::kInterfaceId);
  EXPECT_EQ(first.Object(), again.Object());
  EXPECT_EQ(g_askedKinds.size(), 1u);
}

}  // namespace
}  // namespace Processor

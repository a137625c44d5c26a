// Streams between two processes: this test program as the client of the
// host program stream_test_host over local RPC. The streams of the host's
// objects are opened through the imported entries, as any caller opens
// them, and through the exported face (a handle's table and the entry
// functions of the reply); their bytes travel the stream transport.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "boundary/block_readers.h"
#include "boundary/error_block.h"
#include "boundary/reply_block.h"
#include "boundary/tagged_block_writer.h"
#include "boundary/transport_descriptor.h"
#include "bus/connection_providers.h"
#include "bus/object_table.h"
#include "core/startup_steps.h"
#include "interfaces/bound_metaclass.h"
#include "interfaces/interface_cast.h"
#include "kesthub/kesthub.h"
#include "remoting/remote_test_host_support.h"
#include "remoting/serve_connection.h"
#include "siblings/callwire/callwire_test_support.h"
#include "siblings/memhost/memhost.h"
#include "streams/exported_stream.h"
#include "streams/far_end.h"
#include "streams/synchronized_stream.h"

namespace Processor {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kTotal = 8u << 20;
constexpr uint32_t kTerminated = 0x120016;
// A guard against a hang, never a measure: each wait that must end does so
// far sooner.
constexpr auto kHangGuard = 30s;

Callwire::testing::ScopedRuntimeFolder& Folder() {
  static Callwire::testing::ScopedRuntimeFolder folder;
  return folder;
}

// The byte at `offset` of the streams the tests send.
uint8_t PatternAt(uint64_t offset) {
  const uint64_t x = offset * 0x9e3779b97f4a7c15ull;
  return static_cast<uint8_t>(x >> 56);
}

// FNV-1a over a run of bytes, continued from `hash`.
uint64_t Checksum(uint64_t hash, const uint8_t* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
  return hash;
}
constexpr uint64_t kChecksumStart = 0xcbf29ce484222325ull;

uint64_t PatternChecksum(uint64_t total) {
  uint64_t hash = kChecksumStart;
  for (uint64_t i = 0; i < total; ++i) {
    const uint8_t byte = PatternAt(i);
    hash = Checksum(hash, &byte, 1);
  }
  return hash;
}

void FillPattern(std::vector<uint8_t>& block, uint64_t offset) {
  for (size_t i = 0; i < block.size(); ++i) block[i] = PatternAt(offset + i);
}

// The host program and one connection to it, joined to this process's bus.
class StreamHost {
 public:
  StreamHost()
      : endpoint_("streams-" + std::to_string(::getpid()) + "-" + std::to_string(++serial_)),
        program_((Folder(), STREAM_TEST_HOST), {"--local=" + endpoint_}) {
    if (!program_.Ready()) return;
    connection_ = ConnectLocalEndpoint(endpoint_);
    if (!connection_) return;
    client_ = ConnectClient(connection_.get());
    provider_ = CreatePeerHandlerObject(client_.get());
  }
  ~StreamHost() {
    if (client_) client_->Close();
  }
  bool Connected() const { return static_cast<bool>(provider_); }
  void Kill() { program_.Kill(); }

  // The host's object of that name as its imported entry here.
  ResultRef<RefObject> Import(const char* name) {
    const KestrumObjectRef ref = provider_->GetObject(name);
    if ((ref.id & KESTRUM_OBJECT_ID_KEY_MASK) == 0) return {};
    const ResultRef<ObjectTable> table = ObjectTable::Default();
    return InterfaceRef::ToRefObject(table->Resolve({ref.id, ref.high}));
  }
  // The handle of the host's object of that name (its reference the caller's).
  KestrumObjectRef Handle(const char* name) { return provider_->GetObject(name); }

 private:
  static inline int serial_ = 0;
  std::string endpoint_;
  testing::HostProgram program_;
  ResultRef<Network::Connection> connection_;
  ResultRef<ConnectionClient> client_;
  ResultRef<ObjectProvider> provider_;
};

// Opens a stream of an imported entry as the entries do, with `kind`.
ResultRef<RefObject> OpenThroughEntry(RefObject* entry, uint32_t kind) {
  auto* surrogate = dynamic_cast<Surrogate*>(entry);
  if (surrogate == nullptr) return {};
  const ObjectTableId id = surrogate->GetObjectId();
  const ResultRef<ObjectTable> table = ObjectTable::Default();
  return OpenRemoteStream(surrogate->GetHandlerTable(), {id.objectWord, id.interfaceId}, kind,
                          table.get(), EntrySource::kThisLibrary);
}

// Writes kTotal bytes of the pattern in 64 KiB writes.
void WritePattern(RawOutputStream& output) {
  std::vector<uint8_t> block(64 * 1024);
  for (uint64_t offset = 0; offset < kTotal; offset += block.size()) {
    FillPattern(block, offset);
    ASSERT_EQ(output.Write(block.data(), block.size(), block.size()), block.size());
  }
}

// Reads kTotal bytes in reads of at most 64 KiB; their checksum.
uint64_t ReadChecksum(RawInputStream& input) {
  std::vector<uint8_t> block(64 * 1024);
  uint64_t hash = kChecksumStart;
  uint64_t total = 0;
  while (total < kTotal) {
    const uint64_t want = std::min<uint64_t>(block.size(), kTotal - total);
    const uint64_t got = input.Read(block.data(), 1, want);
    if (got == 0) break;
    hash = Checksum(hash, block.data(), got);
    total += got;
  }
  EXPECT_EQ(total, kTotal);
  return hash;
}

class StreamsBetweenProcesses : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Folder();
    ASSERT_TRUE(StartupObjectProtocol());
    ASSERT_TRUE(StartupDefaultObjectTable());
    // The synchronizers of a host's stream are called through their proxies.
    ASSERT_TRUE(StartupProxyMakers());
  }
  void SetUp() override {
    Folder();
    ASSERT_TRUE(host_.Connected());
  }
  StreamHost host_;
};

// The entry's raw faces: one stream for both, bytes out to the host's pipe
// and back, concurrently.
TEST_F(StreamsBetweenProcesses, PlainStreamCarriesEightMebibytesEachWay) {
  const ResultRef<RefObject> pipe = host_.Import("Pipe");
  ASSERT_TRUE(pipe);
  const ResultRef<RawInputStream> input = QueryObject<RawInputStream>(pipe.get());
  const ResultRef<RawOutputStream> output = QueryObject<RawOutputStream>(pipe.get());
  ASSERT_TRUE(input);
  ASSERT_TRUE(output);
  // The plain form: an endpoint over the entry functions of this side.
  EXPECT_NE(dynamic_cast<StreamEndpoint*>(input.get()), nullptr);
  std::thread writer([&] { WritePattern(*output); });
  const uint64_t received = ReadChecksum(*input);
  writer.join();
  EXPECT_EQ(received, PatternChecksum(kTotal));
}

// The synchronised form: each read opens a window on the host and reads its
// frames; a read after writes first waits until the host wrote them.
TEST_F(StreamsBetweenProcesses, SynchronisedStreamCarriesEightMebibytesEachWay) {
  const ResultRef<RefObject> pipe = host_.Import("Pipe");
  ASSERT_TRUE(pipe);
  const ResultRef<RefObject> opened =
      OpenThroughEntry(pipe.get(), kTransportInput | kTransportOutput | kTransportAdapter);
  auto* stream = dynamic_cast<SynchronizedStream*>(opened.get());
  ASSERT_NE(stream, nullptr);
  // The pipe holds less than its 64 KiB ring, so writes and reads take
  // turns in blocks that fit.
  std::vector<uint8_t> block(32 * 1024);
  std::vector<uint8_t> back(block.size());
  uint64_t hash = kChecksumStart;
  for (uint64_t offset = 0; offset < kTotal; offset += block.size()) {
    FillPattern(block, offset);
    ASSERT_EQ(stream->Write(block.data(), block.size(), block.size()), block.size());
    ASSERT_EQ(stream->Read(back.data(), back.size(), back.size()), back.size());
    hash = Checksum(hash, back.data(), back.size());
  }
  EXPECT_EQ(stream->BytesWritten(), kTotal);
  EXPECT_EQ(stream->BytesReported(), kTotal);
  EXPECT_EQ(hash, PatternChecksum(kTotal));
}

// A host killed while a read waits for its bytes: the read ends with an
// error, it does not wait for bytes that cannot come.
TEST_F(StreamsBetweenProcesses, KilledHostEndsABlockedRead) {
  const ResultRef<RefObject> pipe = host_.Import("Pipe");
  ASSERT_TRUE(pipe);
  const ResultRef<RawInputStream> input = QueryObject<RawInputStream>(pipe.get());
  ASSERT_TRUE(input);
  std::promise<void> reading;
  auto read = std::async(std::launch::async, [&]() -> uint32_t {
    uint8_t byte = 0;
    reading.set_value();
    try {
      input->Read(&byte, 1, 1);
    } catch (const Common::Error& error) {
      return error.Code();
    }
    return 0;
  });
  reading.get_future().wait();
  std::this_thread::sleep_for(50ms);  // the read is most likely waiting by now
  host_.Kill();
  ASSERT_EQ(read.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_NE(read.get(), 0u);
}

// The process holding a stream's reader is killed: a writer waiting on the
// stream's reader-gone signal wakes, and the entry opens no stream any more.
TEST_F(StreamsBetweenProcesses, KilledReaderProcessWakesAWriterWaitingForItsReader) {
  const ResultRef<RefObject> pipe = host_.Import("Pipe");
  ASSERT_TRUE(pipe);
  const ResultRef<RawOutputStream> output = QueryObject<RawOutputStream>(pipe.get());
  ASSERT_TRUE(output);
  const uint8_t bytes[4] = {1, 2, 3, 4};
  ASSERT_EQ(output->Write(bytes, 4, 4), 4u);
  const HANDLE gone = StreamReaderGone(output.get());
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(WaitForSingleObject(gone, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // The entry's own signal is the one its streams share.
  const HANDLE entryGone = ImportFarEndGone(pipe.get());
  EXPECT_EQ(entryGone, gone);
  auto waiter = std::async(std::launch::async, [&] {
    return WaitForSingleObject(gone, static_cast<DWORD>(kHangGuard / 1ms));
  });
  host_.Kill();
  ASSERT_EQ(waiter.wait_for(kHangGuard + 5s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), static_cast<DWORD>(WAIT_OBJECT_0));
  // The first stream is the entry's while it lives; without it the entry
  // would have to open another.
  const ResultRef<RawOutputStream> again = QueryObject<RawOutputStream>(pipe.get());
  EXPECT_EQ(again.get(), output.get());
  try {
    OpenThroughEntry(pipe.get(), kTransportOutput);
    ADD_FAILURE() << "a stream opened to a gone peer";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), kTerminated);
  }
}

// The same with the entry let go first, as a call's stream argument is:
// the stream alone still learns that its reader's process went.
TEST_F(StreamsBetweenProcesses, KilledReaderProcessWakesAWriterWhoseEntryWentFirst) {
  ResultRef<RawOutputStream> output;
  {
    const ResultRef<RefObject> pipe = host_.Import("Pipe");
    ASSERT_TRUE(pipe);
    output = QueryObject<RawOutputStream>(pipe.get());
  }
  ASSERT_TRUE(output);
  const uint8_t bytes[4] = {1, 2, 3, 4};
  ASSERT_EQ(output->Write(bytes, 4, 4), 4u);
  const HANDLE gone = StreamReaderGone(output.get());
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(WaitForSingleObject(gone, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  host_.Kill();
  EXPECT_EQ(WaitForSingleObject(gone, static_cast<DWORD>(kHangGuard / 1ms)),
            static_cast<DWORD>(WAIT_OBJECT_0));
}

struct FreeBlock {
  void operator()(KestrumTaggedBlock* block) const { KestrumFree(block); }
};

// What a module does: QueryStream through the handle's table, then the
// entry functions of the reply, called as plain functions.
TEST_F(StreamsBetweenProcesses, AModuleReachesTheStreamThroughTheExportedFace) {
  const KestrumObjectRef pipe = host_.Handle("Pipe");
  ASSERT_NE(pipe.id & KESTRUM_OBJECT_ID_KEY_MASK, 0u);
  KestrumTaggedBlock* error = nullptr;
  const KestrumHandlerTable* table =
      KestrumResolveObject(pipe.id & KESTRUM_OBJECT_ID_KEY_MASK, nullptr, &error);
  KestrumFree(error);
  ASSERT_NE(table, nullptr);
  ASSERT_NE(table->queryStream, nullptr);

  TaggedBlockWriter request(KESTRUM_REQUEST_QUERY_STREAM);
  request.AddObjectRef(pipe.id & KESTRUM_OBJECT_ID_KEY_MASK, pipe.high);
  TransportDescriptor asked;
  asked.kind = kTransportInput | kTransportOutput | kTransportCurrentProtocol;
  AddTransportDescriptor(request, asked);
  KestrumTaggedBlock* raw = nullptr;
  table->queryStream(reinterpret_cast<const KestrumTaggedBlock*>(request.Data()), &raw);
  std::unique_ptr<KestrumTaggedBlock, FreeBlock> reply(raw);
  ASSERT_NE(reply, nullptr);
  ASSERT_EQ(reply->code, 44014u);
  TransportDescriptor answered;
  KestrumObjectRef stream{0, 0};
  ASSERT_TRUE(ReadTransportDescriptor(TaggedBlockReader(reply.get()), answered, &stream,
                                      DescriptorSource::kThisProcess));
  // In-process entries of this side, both directions.
  EXPECT_EQ(answered.kind & 0x31f, kTransportInProcess | kTransportInput | kTransportOutput);
  ASSERT_NE(answered.value1, 0u);
  ASSERT_NE(answered.value2, 0u);
  auto read = reinterpret_cast<StreamEntry>(static_cast<uintptr_t>(answered.value1));
  auto write = reinterpret_cast<StreamEntry>(static_cast<uintptr_t>(answered.value2));

  const char text[] = "through the exported face";
  KestrumTaggedBlock* failure = nullptr;
  EXPECT_EQ(write(const_cast<char*>(text), sizeof text, sizeof text, &failure), sizeof text);
  EXPECT_EQ(failure, nullptr);
  char back[sizeof text] = {};
  EXPECT_EQ(read(back, sizeof back, sizeof back, &failure), sizeof back);
  EXPECT_EQ(failure, nullptr);
  EXPECT_STREQ(back, text);

  // The stream object's registration is the caller's to give back.
  KestrumTaggedBlock* streamError = nullptr;
  const KestrumHandlerTable* streamTable =
      KestrumResolveObject(stream.id & KESTRUM_OBJECT_ID_KEY_MASK, nullptr, &streamError);
  KestrumFree(streamError);
  ASSERT_NE(streamTable, nullptr);
  TaggedBlockWriter release = MakeReleaseReferenceRequest(
      {stream.id & KESTRUM_OBJECT_ID_KEY_MASK, stream.high}, 1);
  KestrumTaggedBlock* released = nullptr;
  streamTable->releaseReference(reinterpret_cast<const KestrumTaggedBlock*>(release.Data()),
                                &released);
  KestrumFree(released);
}

// Asked for a direction the object lacks, the host opens nothing.
TEST_F(StreamsBetweenProcesses, AMissingDirectionOpensNothing) {
  const ResultRef<RefObject> sink = host_.Import("Sink");
  ASSERT_TRUE(sink);
  EXPECT_FALSE(QueryObject<RawInputStream>(sink.get()));
  EXPECT_TRUE(QueryObject<RawOutputStream>(sink.get()));
}

}  // namespace
}  // namespace Processor

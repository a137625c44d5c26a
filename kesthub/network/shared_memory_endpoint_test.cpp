/*
 * Runs both sides of the shared-memory transport against each other and checks the data, the
 * rewritten descriptor and the cleanup. The tests that need the stream side open run it in a
 * ChildProcess, because a section whose rings are live in a process is refused a second opening
 * there; the child's verdict comes back as the number its lambda returns. The endpoint is made
 * before the child is sent its descriptor, and dropped before RegionLeft searches /dev/shm for
 * what remains.
 */
#include "network/shared_memory_endpoint.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "network/stream_test_support.h"

namespace Processor::Network {
namespace {

using testing_streams::ChecksumSink;
using testing_streams::ChildProcess;
using testing_streams::PatternChecksum;
using testing_streams::PatternSource;

// Exactly 48 chunks of 65536 bytes, so the child's writer loop ends on the total.
constexpr uint64_t kEachWay = 3 << 20;

// Whether /dev/shm still holds a file of the region (the section or a ring's
// signal), waiting up to 5 s for the pumps to let go.
bool RegionLeft(const std::string& name) {
  // sizeof counts the closing NUL, hence the -1. The GUID text alone also matches the ring
  // signals, whose names start with the region name.
  const std::string guid = name.substr(sizeof(kSharedMemoryNamePrefix) - 1);
  for (int i = 0; i < 500; i++) {
    bool found = false;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
      if (entry.path().filename().string().find(guid) != std::string::npos) found = true;
    }
    if (!found) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(SharedMemoryEndpointTest, MegabytesEachWayBetweenTwoProcesses) {
  ChildProcess child([](const TransportDescriptor& d) {
    ResultRef<StreamAdapter> stream = OpenLocalEndpoint(d, nullptr);
    if (!stream) return 1;
    // Both directions at once: the endpoint's rings are 4 KiB each.
    std::thread writer([&] {
      std::vector<uint8_t> chunk(65536);
      for (uint64_t at = 0; at < kEachWay; at += chunk.size()) {
        for (size_t i = 0; i < chunk.size(); i++) chunk[i] = testing_streams::PatternByte(at + i, 2);
        // Minimum equals maximum, so the call waits until the whole chunk is in the ring, which
        // takes at least 17 fillings of 4071 bytes.
        stream->Write(chunk.data(), chunk.size(), chunk.size());
      }
    });
    testing_streams::Checksum sum;
    std::vector<uint8_t> buffer(65536);
    uint32_t code = 0;
    try {
      // No count ends this loop: with a minimum of 1 an empty ring waits, and once the other end
      // has closed a drained ring Read raises kErrorRingEnded.
      for (;;) {
        const uint64_t n = stream->Read(buffer.data(), 1, buffer.size());
        sum.Add(buffer.data(), n);
      }
    } catch (const Common::Error& e) {
      code = e.Code();
    }
    writer.join();
    const testing_streams::Checksum want = PatternChecksum(kEachWay, 1);
    // 1 means the stream did not open, 2 that reading ended with another error, 3 that bytes were
    // lost or changed.
    if (code != kErrorRingEnded) return 2;
    return sum.count == want.count && sum.value == want.value ? 0 : 3;
  });
  ChecksumSink* sink = new ChecksumSink;
  ResultRef<RawOutputStream> sinkRef = ResultRef<RawOutputStream>::Adopt(sink);
  ResultRef<RawInputStream> source =
      ResultRef<RawInputStream>::Adopt(new PatternSource(kEachWay, 1));
  TransportDescriptor d{kStreamSharedMemory | kStreamHasSource | kStreamHasSink, {}, 0, 0, 0, 0, 0};
  ResultRef<StreamChannel> endpoint = CreateLocalEndpoint(source.get(), sink, d);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(d.value1, 8192u);
  EXPECT_EQ(d.value2, 4096u);
  EXPECT_EQ(d.value3, 0u);
  EXPECT_EQ(d.value4, 4096u);
  EXPECT_EQ(d.value5, 4096u);
  child.Send(d);
  EXPECT_EQ(child.Wait(), 0);
  // The child can finish while its last bytes, up to 4071, are still in the ring, so the sink has
  // to be waited for.
  const testing_streams::Checksum got = sink->WaitFor(kEachWay);
  const testing_streams::Checksum want = PatternChecksum(kEachWay, 2);
  EXPECT_EQ(got.count, want.count);
  EXPECT_EQ(got.value, want.value);
  const std::string name = d.name;
  endpoint.Reset();
  source.Reset();
  sinkRef.Reset();
  EXPECT_FALSE(RegionLeft(name));
}

TEST(SharedMemoryEndpointTest, SinkAloneTakesTheFirstRing) {
  ResultRef<RawOutputStream> sink = ResultRef<RawOutputStream>::Adopt(new ChecksumSink);
  // The name and the words start as junk to show that creation overwrites them, the unused source
  // pair included.
  TransportDescriptor d{kStreamSharedMemory | kStreamHasSink, "stale", 7, 7, 7, 7, 7};
  ResultRef<StreamChannel> endpoint = CreateLocalEndpoint(nullptr, sink.get(), d);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(d.kind, kStreamSharedMemory | kStreamHasSink);
  EXPECT_EQ(d.name.rfind(kSharedMemoryNamePrefix, 0), 0u);
  EXPECT_EQ(d.name.size(), sizeof(kSharedMemoryNamePrefix) - 1 + 36);
  // Without a source the sink's ring sits at offset 0 instead of 4096.
  EXPECT_EQ((std::vector<uint32_t>{d.value1, d.value2, d.value3, d.value4, d.value5}),
            (std::vector<uint32_t>{4096, 0, 0, 4096, 0}));
  // No stream side came: the endpoint's going ends its pump and the section.
  endpoint.Reset();
  EXPECT_FALSE(RegionLeft(d.name));
}

// The stream side trusts no size: a descriptor that lists more than the
// section holds, or rings out of order, opens nothing.
TEST(SharedMemoryEndpointTest, DescriptorsThatDoNotFitTheSectionOpenNothing) {
  struct Case {
    const char* name;
    TransportDescriptor change;  // kind and words; the name is filled in
  };
  // The section made below holds one sink ring, so its true words are {4096, 0, 0, 4096, 0}.
  const Case cases[] = {
      {"two rings over one ring's section",
       {kStreamSharedMemory | kStreamHasSource | kStreamHasSink, "", 8192, 4096, 0, 4096, 4096}},
      {"word1 beyond the section", {kStreamSharedMemory | kStreamHasSink, "", 8192, 0, 0, 4096, 0}},
      {"ring size not 4096", {kStreamSharedMemory | kStreamHasSink, "", 4096, 0, 0, 2048, 0}},
      {"offset out of order", {kStreamSharedMemory | kStreamHasSink, "", 4096, 0, 0, 4096, 4096}},
      {"no ring", {kStreamSharedMemory, "", 4096, 0, 0, 0, 0}},
  };
  std::vector<int> results;
  ChildProcess child([&](const TransportDescriptor& d) {
    // Sanity first: the true descriptor opens.
    if (!OpenLocalEndpoint(d, nullptr)) return 1;
    // The stream opened by the check above is gone by now, so the cases are not refused merely
    // because the name is still claimed in this process.
    int failures = 0;
    for (size_t i = 0; i < std::size(cases); i++) {
      TransportDescriptor changed = cases[i].change;
      changed.name = d.name;
      // Case 0 sets 2 and case 4 sets 32, which leaves bit 0 to the failed first opening.
      if (OpenLocalEndpoint(changed, nullptr)) failures |= 2 << i;
    }
    return failures;
  });
  ResultRef<RawOutputStream> sink = ResultRef<RawOutputStream>::Adopt(new ChecksumSink);
  TransportDescriptor d{kStreamSharedMemory | kStreamHasSink, {}, 0, 0, 0, 0, 0};
  ResultRef<StreamChannel> endpoint = CreateLocalEndpoint(nullptr, sink.get(), d);
  ASSERT_TRUE(endpoint);
  child.Send(d);
  const int code = child.Wait();
  EXPECT_EQ(code, 0) << "bit 0: the true descriptor failed; bit i+1: case i opened";
  endpoint.Reset();
  EXPECT_FALSE(RegionLeft(d.name));
}

TEST(SharedMemoryEndpointTest, ARegionOpenHereIsNotOpenedAgain) {
  ResultRef<RawInputStream> source = ResultRef<RawInputStream>::Adopt(new PatternSource(10, 1));
  TransportDescriptor d{kStreamSharedMemory | kStreamHasSource, {}, 0, 0, 0, 0, 0};
  ResultRef<StreamChannel> endpoint = CreateLocalEndpoint(source.get(), nullptr, d);
  ASSERT_TRUE(endpoint);
  // The descriptor is right; the endpoint's own hold on the name in this process is what refuses
  // it.
  EXPECT_FALSE(OpenLocalEndpoint(d, nullptr));
  endpoint.Reset();
  EXPECT_FALSE(RegionLeft(d.name));
}

TEST(SharedMemoryEndpointTest, AGoneEndpointOpensNothingAndLeavesNothing) {
  const std::string name = std::string(kSharedMemoryNamePrefix) + "0b1c2d3e-0000-4000-8000-00000000dead";
  TransportDescriptor d{kStreamSharedMemory | kStreamHasSource, name, 4096, 4096, 0, 0, 0};
  // The refusal must come at once, without waiting for a writer's start signal.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(OpenLocalEndpoint(d, nullptr));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_FALSE(RegionLeft(name));
}

TEST(SharedMemoryEndpointTest, NoStreamMakesNoEndpoint) {
  TransportDescriptor d{kStreamSharedMemory, {}, 0, 0, 0, 0, 0};
  EXPECT_FALSE(CreateLocalEndpoint(nullptr, nullptr, d));
}

}  // namespace
}  // namespace Processor::Network

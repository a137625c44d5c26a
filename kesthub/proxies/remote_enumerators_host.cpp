// The peer process of the enumerator tests and benchmark between two
// processes: it serves object enumerators by name over a local-RPC
// endpoint and prints "ready" once clients may connect:
//   remote_enumerators_host --local=<endpoint>
// Names: "Catalogue<N>" (N records, catalogue_test_support.h), "Endless"
// (records without end, one each 20 ms), "Numbers" (unsigned 1, 2, 3),
// "FailingNumbers" (1, 2, then an error with its code and text;
// "FailingNumbers<N>": 1 to N, then the error),
// "Texts<N>" (N texts of 16 units, "text-" and the index in 11 digits),
// "WatchedNumbers" and "WatchedCatalogue" (1, 2, 3 and three records, each
// writing "released <name>" to the --report-fd descriptor once the last
// reference to it goes, so that a test learns the host's producer let it
// go), "WatchedStream" (the reading end of a stream pair whose writer, a
// worker thread, writes 3 bytes and waits for its reader to go, then
// writes "released WatchedStream"). It runs until its standard input ends.
// Tests and benchmarks only.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/startup_steps.h"
#include "network/raw_socket_test_support.h"
#include "platform/host_message_table.h"
#include "proxies/catalogue_test_support.h"
#include "remoting/local_endpoint_server.h"
#include "remoting/serve_connection.h"
#include "streams/local_stream_pair.h"

namespace {

using namespace Processor;

// Where the watched enumerators report; -1 for nowhere.
int g_reportFd = -1;

void Report(const char* name) {
  if (g_reportFd < 0) return;
  const std::string line = std::string("released ") + name + "\n";
  // One write: lines of two enumerators never interleave.
  if (::write(g_reportFd, line.data(), line.size()) < 0) return;
}

// A list of elements that reports its end. One reader thread.
template <typename E>
class WatchedList final : public Kestrum::TypedEnumeratorImpl<E> {
 public:
  using Native = typename E::Native;
  WatchedList(const char* name, std::vector<Native> items) : name_(name), items_(std::move(items)) {}
  ~WatchedList() override { Report(name_); }
  bool IsValid() override { return at_ < items_.size(); }
  void Next() override { ++at_; }
  void Reset() override { at_ = 0; }
  Native Current() override { return items_.at(at_); }

 private:
  const char* name_;
  std::vector<Native> items_;
  size_t at_ = 0;
};

// `count` texts of 16 units, made as they are read. One reader thread.
class Texts final : public Kestrum::TypedEnumeratorImpl<Kestrum::Elements<TString>> {
 public:
  explicit Texts(uint32_t count) : count_(count) {}
  bool IsValid() override { return at_ < count_; }
  void Next() override { ++at_; }
  void Reset() override { at_ = 0; }
  Native Current() override { return TextAt(at_); }
  // Made at once, so the marshaller may take them by the block.
  // Each written over the text the caller's block held.
  uint32_t TakeReady(String* values, uint32_t count) override {
    uint32_t n = 0;
    for (; n < count && at_ < count_; ++n, ++at_) {
      char16_t* units = values[n].getBuffer(16);
      if (units == nullptr) {
        values[n] = TextAt(at_);
        continue;
      }
      FillText(units, at_);
      values[n].releaseBuffer(16);
    }
    return n;
  }

 private:
  // "text-" and the index in 11 digits.
  static void FillText(char16_t* text, uint32_t index) {
    const char16_t prefix[5] = {u't', u'e', u'x', u't', u'-'};
    std::memcpy(text, prefix, sizeof prefix);
    for (int i = 15; i >= 5; --i) {
      text[i] = static_cast<char16_t>(u'0' + index % 10);
      index /= 10;
    }
  }
  static String TextAt(uint32_t index) {
    char16_t text[16];
    FillText(text, index);
    return String(text, 16);
  }

  uint32_t count_;
  uint32_t at_ = 0;
};

// The writer of a watched stream: 3 bytes, then a wait for the reader's
// going, bounded only so that a fault shows as a missing report rather
// than a thread left for ever.
void WatchStream(ResultRef<LocalStreamWriter> writer) {
  constexpr DWORD kHangGuardMs = 600000;
  try {
    if (writer->Write("abc", 3, 3) != 3) return;
  } catch (const Common::Error&) {
    return;
  }
  if (WaitForSingleObject(writer->ReaderGone(), kHangGuardMs) == WAIT_OBJECT_0) {
    Report("WatchedStream");
  }
}

InterfaceRef Served(const char* name, uint32_t) {
  if (std::strncmp(name, "Catalogue", 9) == 0) {
    const long count = std::strtol(name + 9, nullptr, 10);
    if (count <= 0 || count > 10000000) return {};
    return MakeInterfaceRef<Kestrum::Enumerator>(
        testing::MakeCatalogue(static_cast<uint32_t>(count)).get());
  }
  if (std::strncmp(name, "Numbers", 7) == 0 && name[7] != '\0') {
    const long count = std::strtol(name + 7, nullptr, 10);
    if (count <= 0 || count > 10000000) return {};
    std::vector<uint32_t> values(static_cast<size_t>(count));
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint32_t>(i + 1);
    auto numbers = Kestrum::SortedListEnumerator<Kestrum::Elements<TULong>>::Make(std::move(values));
    return MakeInterfaceRef<Kestrum::Enumerator>(numbers.get());
  }
  if (std::strcmp(name, "Numbers") == 0) {
    auto numbers = Kestrum::SortedListEnumerator<Kestrum::Elements<TULong>>::Make(
        std::vector<uint32_t>{1, 2, 3});
    return MakeInterfaceRef<Kestrum::Enumerator>(numbers.get());
  }
  if (std::strncmp(name, "FailingNumbers", 14) == 0) {
    long last = 2;
    if (name[14] != '\0') last = std::strtol(name + 14, nullptr, 10);
    if (last <= 0 || last > 10000000) return {};
    auto numbers = ResultRef<testing::FailingNumbers>::Adopt(
        new testing::FailingNumbers(static_cast<uint32_t>(last)));
    return MakeInterfaceRef<Kestrum::Enumerator>(numbers.get());
  }
  if (std::strncmp(name, "Texts", 5) == 0) {
    const long count = std::strtol(name + 5, nullptr, 10);
    if (count <= 0 || count > 10000000) return {};
    auto texts = ResultRef<Texts>::Adopt(new Texts(static_cast<uint32_t>(count)));
    return MakeInterfaceRef<Kestrum::Enumerator>(texts.get());
  }
  if (std::strcmp(name, "WatchedNumbers") == 0) {
    using ULongs = Kestrum::Elements<TULong>;
    auto numbers = ResultRef<WatchedList<ULongs>>::Adopt(
        new WatchedList<ULongs>("WatchedNumbers", std::vector<uint32_t>{1, 2, 3}));
    return MakeInterfaceRef<Kestrum::Enumerator>(numbers.get());
  }
  if (std::strcmp(name, "WatchedCatalogue") == 0) {
    std::vector<ResultRef<RefObject>> records;
    for (uint32_t i = 1; i <= 3; ++i) {
      ResultRef<testing::CatalogueRecord> record =
          testing::CatalogueRecordObject::Make(i, "record-" + std::to_string(i), i);
      records.push_back(ResultRef<RefObject>(static_cast<RefObject*>(record.get())));
    }
    auto catalogue = ResultRef<WatchedList<testing::CatalogueElements>>::Adopt(
        new WatchedList<testing::CatalogueElements>("WatchedCatalogue", std::move(records)));
    return MakeInterfaceRef<Kestrum::Enumerator>(catalogue.get());
  }
  if (std::strcmp(name, "WatchedStream") == 0) {
    LocalStreamPair pair = CreateLocalStreamPair(64);
    std::thread(WatchStream, std::move(pair.writer)).detach();
    return MakeInterfaceRef<RawInputStream>(pair.reader.get());
  }
  if (std::strcmp(name, "Endless") == 0) {
    auto endless = ResultRef<testing::EndlessCatalogue>::Adopt(
        new testing::EndlessCatalogue(std::chrono::milliseconds(20)));
    return MakeInterfaceRef<Kestrum::Enumerator>(endless.get());
  }
  return {};
}

constexpr size_t kRawBlock = 65536;

// Each client: a u64 count, then that many bytes back in 64 KiB writes.
void RawStreams(int listener) {
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::thread([fd] {
      std::vector<uint8_t> block(kRawBlock, 0x5a);
      uint64_t count = 0;
      while (testing::ReadAll(fd, reinterpret_cast<uint8_t*>(&count), sizeof count)) {
        while (count > 0) {
          const size_t n = count < kRawBlock ? static_cast<size_t>(count) : kRawBlock;
          const ssize_t sent = ::send(fd, block.data(), n, MSG_NOSIGNAL);
          if (sent <= 0) break;
          count -= static_cast<uint64_t>(sent);
        }
      }
      ::close(fd);
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The proxies: what a client hands the host (a condition, a receiver) is
  // called through its typed proxy; the pump and the streams as in the
  // library's own start-up.
  if (!StartupHostMessageTable() || !StartupObjectProtocol() || !StartupDefaultObjectTable() ||
      !StartupProxyMakers() || !StartupEnumeratorConstructor() || !StartupPreparedSequences() ||
      !StartupEnumeratorStreams() || !StartupEnumeratorPump()) {
    return 1;
  }
  std::string local;
  std::string raw;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--local=", 8) == 0) local = argv[i] + 8;
    if (std::strncmp(argv[i], "--raw-stream=", 13) == 0) raw = argv[i] + 13;
    if (std::strncmp(argv[i], "--report-fd=", 12) == 0) g_reportFd = std::atoi(argv[i] + 12);
  }
  if (local.empty()) {
    std::fprintf(stderr, "usage: remote_enumerators_host --local=<endpoint>\n");
    return 2;
  }
  if (!raw.empty()) {
    const int listener = testing::RawUnixListener(raw, 8);
    if (listener < 0) return 1;
    std::thread(RawStreams, listener).detach();
  }
  std::unique_ptr<LocalEndpointServer> server = LocalEndpointServer::Listen(local, &Served);
  if (!server) return 1;
  std::puts("ready");
  std::fflush(stdout);
  char buffer[64];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
  server->Close();
  return 0;
}

/*
 * Runs the binders against scripted services in place of a remote computer. FakeConnector maps a
 * protocol id to a function that serves the other end of a channel: 19 for the agent, 20 for the
 * binder service and 21 for the object's main channel. BinderService records the requests and
 * sends configurable answers, ServeObject plays the object behind a connection, and CodeOf turns a
 * raised error into a code to compare. The cases cover the normal path, malformed replies and each
 * refusal on the way to a binder.
 */
#include "network/remote_binder.h"

#include <gtest/gtest.h>

#include <future>

#include "core/error.h"
#include "core/error_record.h"
#include "core/message_table.h"
#include "network/auth_handlers.h"
#include "network/record_test_support.h"
#include "network/agent_channel.h"
#include "network/remote_connect.h"

namespace Processor::Network {
namespace {

using testing::FakeConnector;
using testing::RawRecord;
using testing::ReadRaw;
using testing::Words;
using testing::WriteRaw;

// A binder service answering 3005 with `bound` and 3008 with `resolve`;
// keeps what it received.
struct BinderService {
  uint32_t bound = 11;
  // The resolve reply for object 5 with no error bytes, which is the one object ServeObject
  // accepts.
  std::vector<uint8_t> resolve = Words({5, 0});
  std::mutex lock;
  std::vector<RawRecord> received;
  void Serve(int fd) {
    RawRecord record;
    while (ReadRaw(fd, record)) {
      {
        std::lock_guard<std::mutex> hold(lock);
        // Recorded before the answer is written, so a client that has its reply can rely on the
        // request being in the list.
        received.push_back(record);
      }
      if (record.code == kRecordBind) WriteRaw(fd, kRecordBind, Words({bound}));
      if (record.code == kRecordRelease) WriteRaw(fd, kRecordRelease, {});
      if (record.code == kRecordResolveName) WriteRaw(fd, kRecordResolveName, resolve);
    }
  }
};

// The main channel of a connection to object 5, refusing any other.
void ServeObject(int fd) {
  RawRecord record;
  while (ReadRaw(fd, record)) {
    switch (record.code) {
      // The reply byte is a refusal flag: 0 accepts object 5 and 1 turns away any other id.
      case kRecordConnect: WriteRaw(fd, kRecordConnect, {static_cast<uint8_t>(record.Word() == 5 ? 0 : 1)}); break;
      case kRecordGetState: WriteRaw(fd, kRecordGetState, Words({0})); break;
      case kRecordGetId: WriteRaw(fd, kRecordGetId, Words({77})); break;
      // Answers other requests with an empty record under the same code, so the client's exchanges
      // that expect no data can complete.
      default: WriteRaw(fd, record.code, {}); break;
    }
  }
}

// Returns 0 when nothing was raised and then leaves the text untouched. Exceptions of other types
// pass through and fail the test.
uint32_t CodeOf(const std::function<void()>& call, std::string* text = nullptr) {
  try {
    call();
  } catch (const Common::Error& error) {
    if (text != nullptr) error.get()->Text().toUTF8String(*text);
    return error.get()->code;
  }
  return 0;
}

TEST(RemoteBinderTest, ConnectResolvesTheNameAndOpensTheObject) {
  BinderService service;
  FakeConnector connector;
  connector.On(20, [&service](int fd) { service.Serve(fd); });
  connector.On(21, ServeObject);
  ClientAuthProvider* mine = reinterpret_cast<ClientAuthProvider*>(&service);  // only compared
  auto binder = ResultRef<KestrumObjectBinder>::Adopt(new KestrumObjectBinder(&connector, "alpha", mine));
  EXPECT_EQ(binder->Bind(), 11u);
  EXPECT_EQ(binder->Bind(), 11u);  // asked once
  ResultRef<Connection> connection = binder->Connect(1);
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->GetId(), 77u);
  connection.Reset();
  binder->Release();
  // One provider is noted per channel asked for, and the caller's own must reach all four,
  // including the separate one that Release opens.
  EXPECT_EQ(connector.providers, (std::vector<ClientAuthProvider*>(4, mine)));  // binder, main, callback, release
  std::lock_guard<std::mutex> hold(service.lock);
  // Bind, resolve and release: the second Bind was answered from the stored id and sent nothing.
  ASSERT_EQ(service.received.size(), 3u);
  const RawRecord& resolve = service.received[1];
  EXPECT_EQ(resolve.code, kRecordResolveName);
  // The length 12 is 2 * (5 + 1) bytes for "alpha" with its terminator, in little-endian order,
  // followed by the wait byte 1.
  EXPECT_EQ(resolve.header, (std::vector<uint8_t>{12, 0, 0, 0, 1}));
  const std::u16string name(u"alpha");
  EXPECT_EQ(resolve.data.size(), 12u);
  EXPECT_EQ(std::memcmp(resolve.data.data(), name.c_str(), 12), 0);
}

TEST(RemoteBinderTest, ResolveNameReportsTheServicesAnswer) {
  const std::vector<uint8_t> error = ErrorRecord::Serialize(MakeError(1, 2, 0x4242).get());
  // Id 0 says the name was not resolved, and the second word must equal the number of error bytes
  // appended below.
  std::vector<uint8_t> withError = Words({0, static_cast<uint32_t>(error.size())});
  withError.insert(withError.end(), error.begin(), error.end());
  struct Case {
    std::vector<uint8_t> reply;
    uint32_t id;
    uint32_t code;
    const char* text;
  };
  // A reply that does not add up gives id 0 without an error: {0, 4} announces 12 bytes but
  // carries 8, and {1, 2} is too short for the two words. Only a well-formed reply with id 0
  // raises.
  const Case cases[] = {
      {Words({9, 0}), 9, 0, nullptr},
      {withError, 0, 0x4242, nullptr},
      {Words({0, 0}), 0, kErrorServerUnavailable, "Server 'alpha' no available."},
      {Words({0, 4}), 0, 0, nullptr},      // e + 8 disagrees with the header: no error
      {Words({0, 0xfffffffc}), 0, 0, nullptr},  // e that would wrap
      {{1, 2}, 0, 0, nullptr},
  };
  for (const Case& test : cases) {
    BinderService service;
    service.resolve = test.reply;
    FakeConnector connector;
    connector.On(20, [&service](int fd) { service.Serve(fd); });
    auto binder = ResultRef<KestrumObjectBinder>::Adopt(new KestrumObjectBinder(&connector, "alpha", nullptr));
    // Preset to a value no case expects, so a returned 0 can be told from a call that never
    // assigned.
    uint32_t id = 0xdead;
    std::string text;
    EXPECT_EQ(CodeOf([&] { id = binder->ResolveName(u"alpha", 0); }, &text), test.code);
    if (test.code == 0) {
      EXPECT_EQ(id, test.id);
    }
    if (test.text != nullptr) {
      EXPECT_EQ(text, test.text);
    }
  }
}

TEST(RemoteBinderTest, ConstructionRaisesWithoutConnectorOrProtocol) {
  FakeConnector connector;
  std::string text;
  EXPECT_EQ(CodeOf([] { KestrumObjectBinder binder(nullptr, "alpha", nullptr); }), kErrorNoConnector);
  // No handler is registered for protocol 20, so opening the channel fails and the message must
  // name the protocol and its version.
  EXPECT_EQ(CodeOf([&] { KestrumObjectBinder binder(&connector, "alpha", nullptr); }, &text),
            kErrorProtocolRefused);
  EXPECT_EQ(text, "Protocol '20' (Vers.1/1) not supported by remote side.");
  // The null provider was replaced by the default one before the connector saw it. The
  // null-connector case above adds no entry, as it never gets to a connector.
  EXPECT_EQ(connector.providers, std::vector<ClientAuthProvider*>{GetDefaultClientAuthProvider()});
}

TEST(RemoteBinderTest, RefusedBindAndRefusedObject) {
  BinderService service;
  service.bound = 0;
  service.resolve = Words({6, 0});  // an object ServeObject refuses
  FakeConnector connector;
  connector.On(20, [&service](int fd) { service.Serve(fd); });
  connector.On(21, ServeObject);
  auto binder = ResultRef<KestrumObjectBinder>::Adopt(new KestrumObjectBinder(&connector, "alpha", nullptr));
  EXPECT_EQ(binder->Bind(), 0u);
  // The refused object gives a null connection and not an exception; the name itself was resolved,
  // to id 6.
  EXPECT_FALSE(binder->Connect(0));
}

TEST(SelectBinderTest, TakesTheAgentWhenItSpeaksElseTheBinderService) {
  ClientAuthProvider* mine = reinterpret_cast<ClientAuthProvider*>(uintptr_t{0x1000});  // only compared
  {
    FakeConnector connector;
    connector.On(19, [](int fd) {
      uint32_t frame[3];
      // Twelve bytes fill the three words of the frame; returning after them ends the agent's
      // side.
      testing::ReadFull(fd, frame, 12);  // the end frame; then the channel ends
    });
    ResultRef<Binder> binder = SelectBinder(&connector, mine, "alpha");
    EXPECT_NE(dynamic_cast<AgentBinder*>(binder.get()), nullptr);
    EXPECT_EQ(connector.providers, std::vector<ClientAuthProvider*>{mine});
  }
  BinderService service;
  FakeConnector connector;
  connector.On(20, [&service](int fd) { service.Serve(fd); });
  ResultRef<Binder> binder = SelectBinder(&connector, mine, "alpha");
  EXPECT_NE(dynamic_cast<KestrumObjectBinder*>(binder.get()), nullptr);
  EXPECT_EQ(connector.providers, std::vector<ClientAuthProvider*>{mine});
  // The agent is asked about first even though the binder service is the one used in the end.
  EXPECT_EQ(connector.asked.at(0).id, 19u);
  EXPECT_EQ(connector.asked.at(0).major, 2u);
}

TEST(SelectBinderTest, RaisesWhenNothingBinds) {
  // With no connector the agent is never asked, and the error comes from the binder's constructor.
  EXPECT_EQ(CodeOf([] { SelectBinder(nullptr, nullptr, "alpha"); }), kErrorNoConnector);
  BinderService service;
  service.bound = 0;
  FakeConnector connector;
  connector.On(20, [&service](int fd) { service.Serve(fd); });
  // The channel opens and the service answers, but with id 0, which SelectBinder must turn into an
  // error instead of returning an unbound binder.
  EXPECT_EQ(CodeOf([&] { SelectBinder(&connector, nullptr, "alpha"); }), kErrorBindRefused);
}

// An agent that is offered and then cannot be reached.
class RefusingAgent final : public Connector {
 public:
  // Claims the agent protocol while Connect fails, which leads SelectBinder into the branch for a
  // refused agent.
  bool IsProtocolSupported(uint32_t id, uint32_t, uint32_t) override { return id == 19; }
  int Connect(uint32_t, uint32_t, uint32_t, ClientAuthProvider*) override { return -1; }
};

TEST(SelectBinderTest, ARefusedAgentHasATextWithOrWithoutTheMessageTable) {
  // The message slot is shared by the whole process, so its content is kept here and put back at
  // the end.
  const void* const shipped = MessageTableSlots()[275];
  struct Case {
    const char* what;
    const char16_t* slot;
    const char* text;
  } const cases[] = {
      {"the table's text", u"Agent said no.", "Agent said no."},
      {"no table", nullptr, "Network connection refused."},
      {"an empty slot", u"", "Network connection refused."},
  };
  // A null slot and an empty one must both lead to the built-in text; only a slot with text
  // replaces it.
  for (const Case& c : cases) {
    SetMessageText(275, c.slot);
    RefusingAgent connector;
    std::string text;
    EXPECT_EQ(CodeOf([&] { SelectBinder(&connector, nullptr, "alpha"); }, &text),
              kErrorAgentRefused)
        << c.what;
    EXPECT_EQ(text, c.text) << c.what;
  }
  // Reached even after a mismatch, since EXPECT_EQ records a failure without leaving the test.
  SetMessageText(275, shipped);
}

}  // namespace
}  // namespace Processor::Network

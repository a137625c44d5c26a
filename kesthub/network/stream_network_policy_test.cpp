/*
 * Checks the network policy at three levels: decisions on hand-built policies, the parsing of
 * single entries, and the path from a registry value through StreamPolicy::Current to the
 * transport's own functions. The table tests need neither registry nor kernel settings. The later
 * ones read both through Current, so the registry fixture removes its value after each test to
 * give the next one the loopback default.
 */
#include "network/stream_network_policy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <filesystem>
#include <string>

#include "network/tcp_stream_transport.h"
#include "win32/error.h"
#include "win32/registry.h"

namespace Processor::Network {
namespace {

SocketAddress Address(const char* text, uint16_t port) {
  SocketAddress a = ResolveHost(text, 0);
  a.SetPort(port);
  return a;
}

// Builds the policy as Current does, but from a literal list and with a fixed port range, so the
// expected results do not depend on the machine. An empty list stands for an absent setting;
// {"nonsense"} leaves no networks at all.
StreamPolicy PolicyOf(std::initializer_list<const char*> setting) {
  StreamPolicy policy;
  policy.ephemeral = {32768, 60999};
  if (setting.size() == 0) {
    policy.networks = LoopbackNetworks();
    return policy;
  }
  for (const char* text : setting) {
    StreamNetwork network;
    if (ParseStreamNetwork(text, network)) policy.networks.push_back(network);
  }
  return policy;
}

TEST(StreamNetworkPolicyTest, DecidesByAddressPortAndSetting) {
  struct Case {
    const char* name;
    const char* address;
    uint16_t port;
    std::initializer_list<const char*> setting;  // empty: no setting
    bool bind;
    bool connect;
  };
  const Case cases[] = {
      {"loopback, ephemeral port", "127.0.0.1", 40000, {}, true, true},
      {"all of 127/8", "127.3.2.1", 40000, {}, true, true},
      {"ssh on loopback", "127.0.0.1", 22, {}, true, false},
      {"below the ephemeral range", "127.0.0.1", 32767, {}, true, false},
      {"IPv6 loopback", "::1", 50000, {}, true, true},
      {"mapped loopback", "::ffff:127.0.0.1", 50000, {}, true, true},
      {"unspecified IPv4", "0.0.0.0", 40000, {}, false, false},
      {"unspecified IPv6", "::", 40000, {}, false, false},
      {"another host", "192.0.2.7", 40000, {}, false, false},
      {"a configured network, any port", "192.0.2.7", 22, {"192.0.2.0/24"}, true, true},
      {"the setting replaces loopback", "127.0.0.2", 40000, {"127.0.0.1/32"}, false, false},
      {"the setting's own address", "127.0.0.1", 40000, {"127.0.0.1/32"}, true, true},
      {"the setting's loopback keeps the port rule", "127.0.0.1", 22, {"127.0.0.1/32"}, true,
       false},
      {"a whole-world setting still refuses unspecified", "0.0.0.0", 80, {"0.0.0.0/0"}, false,
       false},
      {"an IPv6 network", "2001:db8::5", 443, {"2001:db8::/32"}, true, true},
      {"a setting that does not parse allows nothing", "127.0.0.1", 40000, {"nonsense"}, false,
       false},
  };
  for (const Case& c : cases) {
    const StreamPolicy policy = PolicyOf(c.setting);
    const SocketAddress address = Address(c.address, c.port);
    // An unresolved address would be refused by both checks, and the rows that expect a refusal
    // would then pass for the wrong reason.
    ASSERT_NE(address.length, 0u) << c.name;
    EXPECT_EQ(policy.AllowsBind(address), c.bind) << c.name;
    EXPECT_EQ(policy.AllowsConnect(address), c.connect) << c.name;
  }
}

TEST(StreamNetworkPolicyTest, ParsesOnlyAddressAndPrefix) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t prefix;
  };
  const Case cases[] = {
      {"10.0.0.0/8", true, 8},   {"10.0.0.1", true, 32},   {"::1", true, 128},
      {"10.0.0.0/33", false, 0}, {"10.0.0.0/", false, 0},  {"10.0.0.0/8x", false, 0},
      {"host/8", false, 0},      {"::/129", false, 0},     {"1.2.3.4/0008", false, 0},
  };
  for (const Case& c : cases) {
    StreamNetwork network;
    EXPECT_EQ(ParseStreamNetwork(c.text, network), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(network.prefix, c.prefix) << c.text;
    }
  }
}

// The registry store of the test program, set before anything reads it.
class RegistryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tolvend\\Kestrum\\Network", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              static_cast<LONG>(ERROR_SUCCESS));
    key_ = key;
  }
  void TearDown() override {
    // Leaves the setting absent for the next test; TheSettingNamesTheNetworks begins by expecting
    // the loopback default.
    RegDeleteValueW(key_, u"StreamNetworks");
    RegCloseKey(key_);
  }
  // The text must carry its own terminators, since the size passed is exactly the string's, at two
  // bytes a unit.
  void Set(const std::u16string& multi) {
    ASSERT_EQ(RegSetValueExW(key_, u"StreamNetworks", 0, REG_MULTI_SZ,
                             reinterpret_cast<const BYTE*>(multi.data()),
                             static_cast<DWORD>(multi.size() * 2)),
              static_cast<LONG>(ERROR_SUCCESS));
  }
  HKEY key_ = nullptr;
};

TEST_F(RegistryStore, TheSettingNamesTheNetworks) {
  EXPECT_TRUE(StreamPolicy::Current().AllowsBind(Address("127.0.0.2", 0)));
  // Two literals, because "\0" directly followed by "192" would be read as the octal escape \01.
  // std::size also counts the implicit final zero, so the value is 13 + 13 + 1 = 27 units and ends
  // in the double zero of a REG_MULTI_SZ.
  static constexpr char16_t kTwo[] = u"127.0.0.1/32\0" u"192.0.2.0/24\0";
  Set(std::u16string(kTwo, std::size(kTwo)));
  const StreamPolicy policy = StreamPolicy::Current();
  EXPECT_FALSE(policy.AllowsBind(Address("127.0.0.2", 0)));
  EXPECT_TRUE(policy.AllowsBind(Address("127.0.0.1", 0)));
  // Port 22 passes because the ephemeral rule applies to loopback only.
  EXPECT_TRUE(policy.AllowsConnect(Address("192.0.2.9", 22)));
}

TEST_F(RegistryStore, OnLoopbackTheTransportRefusesWhatItMayNotReach) {
  static constexpr char16_t kOne[] = u"127.0.0.1/32\0";
  Set(std::u16string(kOne, std::size(kOne)));
  // With this kind the endpoint side listens, so the address goes through the bind check, and a
  // refusal comes back as an empty reference, not an exception.
  TransportDescriptor d{kStreamTcpEndpointListens | kStreamHasSink, "127.0.0.2", 0, 0, 0, 0, 0};
  EXPECT_FALSE(CreateTransportEndpoint(nullptr, nullptr, d)) << "127.0.0.2 may not be bound";
  TransportDescriptor listen{kStreamTcpStreamListens | kStreamHasSource, "127.0.0.2", 0, 0, 0, 0,
                             0};
  // ListenStream reports the same refusal by throwing; catching it here lets the test check the
  // error code too.
  try {
    ListenStream(listen);
    ADD_FAILURE() << "listened on 127.0.0.2";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), kErrorConnectFailed);
  }
}

TEST(StreamTransportPolicyTest, UnspecifiedAndPrivilegedAreRefused) {
  TransportDescriptor any{kStreamTcpEndpointListens | kStreamHasSink, "0.0.0.0", 0, 0, 0, 0, 0};
  EXPECT_FALSE(CreateTransportEndpoint(nullptr, nullptr, any));
  TransportDescriptor anySix{kStreamTcpStreamListens | kStreamHasSource, "::", 0, 0, 0, 0, 0};
  EXPECT_THROW(ListenStream(anySix), Common::Error);
  struct Case {
    const char* name;
    uint32_t kind;
  };
  // Each side connects only when the other one listens, so the two kinds are crossed: the stream
  // side goes through ConnectStream, the endpoint side through CreateTransportEndpoint. Both build
  // their connect filter from the current policy.
  for (const Case& c : {Case{"stream side", kStreamTcpEndpointListens | kStreamHasSource},
                        Case{"endpoint side", kStreamTcpStreamListens | kStreamHasSource}}) {
    TransportDescriptor ssh{c.kind, "127.0.0.1", 22, 0, 0, 0, 0};
    try {
      if (c.kind & kStreamTcpEndpointListens) {
        ConnectStream(ssh, nullptr);
      } else {
        CreateTransportEndpoint(nullptr, nullptr, ssh);
      }
      ADD_FAILURE() << c.name << " connected to port 22";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), kErrorConnectFailed) << c.name;
    }
  }
}

}  // namespace
}  // namespace Processor::Network

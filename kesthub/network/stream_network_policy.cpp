/*
 * Decides which addresses the stream transport may bind or connect to. Current takes a snapshot:
 * the networks listed in the registry, or loopback without a usable setting, plus the kernel's
 * ephemeral port range. AllowsBind and AllowsConnect reduce an address to family and raw bytes and
 * compare these with the snapshot's networks by prefix. Nothing is cached, so a changed setting
 * counts from the next call of Current.
 */
#include "network/stream_network_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "core/processor_string.h"
#include "core/trace.h"
#include "win32/error.h"
#include "win32/registry.h"

namespace Processor::Network {

namespace {

constexpr char16_t kNetworkKey[] = u"Software\\Tolvend\\Kestrum\\Network";
constexpr char16_t kStreamNetworksValue[] = u"StreamNetworks";
// A setting larger than this is not a list of networks.
constexpr DWORD kMaxSettingBytes = 65536;
constexpr uint32_t kNetworkFacility = 0x12;

// Writes only 4 bytes for IPv4, so callers pass a zeroed array. Another family, or a length too
// short for its structure, gives false, which both policy checks turn into a refusal.
bool AddressBytes(const SocketAddress& a, uint16_t& family, uint8_t bytes[16]) {
  family = a.Family();
  if (family == AF_INET && a.length >= sizeof(sockaddr_in)) {
    sockaddr_in four;
    std::memcpy(&four, a.storage, sizeof four);
    std::memcpy(bytes, &four.sin_addr, 4);
    return true;
  }
  if (family == AF_INET6 && a.length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 six;
    std::memcpy(&six, a.storage, sizeof six);
    std::memcpy(bytes, six.sin6_addr.s6_addr, 16);
    return true;
  }
  return false;
}

bool InNetwork(uint16_t family, const uint8_t* bytes, const StreamNetwork& n) {
  if (family != n.family) return false;
  uint32_t bits = n.prefix;
  for (uint32_t i = 0; bits > 0; i++, bits = bits >= 8 ? bits - 8 : 0) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((bytes[i] & mask) != (n.bytes[i] & mask)) return false;
  }
  return true;
}

bool IsLoopback(uint16_t family, const uint8_t* bytes) {
  for (const StreamNetwork& n : LoopbackNetworks()) {
    if (InNetwork(family, bytes, n)) return true;
  }
  return false;
}

bool IsUnspecified(uint16_t family, const uint8_t* bytes) {
  const size_t size = family == AF_INET ? 4 : 16;
  for (size_t i = 0; i < size; i++) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

void TraceSkipped(const std::string& entry) {
  TraceText(4, kNetworkFacility, 0,
            String::FromNarrow(("A stream network setting is not an address/prefix: " + entry).c_str(),
                               -1));
}

// The setting's texts; false when it is absent or not a REG_MULTI_SZ.
bool ReadSetting(std::vector<std::string>& texts) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kNetworkKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  bool present = false;
  DWORD type = 0;
  DWORD size = 0;
  std::vector<char16_t> data;
  if (RegQueryValueExW(key, kStreamNetworksValue, nullptr, &type, nullptr, &size) ==
          ERROR_SUCCESS &&
      type == REG_MULTI_SZ && size <= kMaxSettingBytes) {
    present = true;
    data.resize(size / sizeof(char16_t) + 1);
    DWORD got = size;
    // The value may change between the two queries. If this one fails, present stays true with no
    // texts, so the policy allows nothing instead of falling back to loopback.
    if (RegQueryValueExW(key, kStreamNetworksValue, nullptr, &type,
                         reinterpret_cast<BYTE*>(data.data()), &got) != ERROR_SUCCESS ||
        type != REG_MULTI_SZ || got > size) {
      data.clear();
    } else {
      data.resize(got / sizeof(char16_t));
    }
  }
  RegCloseKey(key);
  std::string current;
  for (char16_t unit : data) {
    if (unit == 0) {
      // Skipping empty texts keeps the extra zero that ends a REG_MULTI_SZ from becoming an entry.
      if (!current.empty()) texts.push_back(current);
      current.clear();
      continue;
    }
    // Address texts are ASCII; anything else makes the entry unparsable.
    current.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  }
  if (!current.empty()) texts.push_back(current);
  return present;
}

// Keeps the defaults of PortRange when the file cannot be opened or does not hold two ordered
// ports from 1 to 65535.
PortRange ReadEphemeralRange() {
  PortRange range;
  FILE* file = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re");
  if (file == nullptr) return range;
  unsigned low = 0, high = 0;
  if (std::fscanf(file, "%u %u", &low, &high) == 2 && low > 0 && low <= high && high <= 65535) {
    range.low = low;
    range.high = high;
  }
  std::fclose(file);
  return range;
}

}  // namespace

bool ParseStreamNetwork(const std::string& text, StreamNetwork& network) {
  network = StreamNetwork{};
  const size_t slash = text.find('/');
  const std::string address = text.substr(0, slash);
  if (inet_pton(AF_INET, address.c_str(), network.bytes) == 1) {
    network.family = AF_INET;
  } else if (inet_pton(AF_INET6, address.c_str(), network.bytes) == 1) {
    network.family = AF_INET6;
  } else {
    return false;
  }
  const uint32_t width = network.family == AF_INET ? 32 : 128;
  network.prefix = width;
  if (slash == std::string::npos) return true;
  const std::string digits = text.substr(slash + 1);
  if (digits.empty() || digits.size() > 3) return false;
  uint32_t prefix = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    prefix = prefix * 10 + static_cast<uint32_t>(c - '0');
  }
  if (prefix > width) return false;
  network.prefix = prefix;
  return true;
}

std::vector<StreamNetwork> LoopbackNetworks() {
  StreamNetwork four;
  ParseStreamNetwork("127.0.0.0/8", four);
  StreamNetwork six;
  ParseStreamNetwork("::1/128", six);
  return {four, six};
}

StreamPolicy StreamPolicy::Current() {
  StreamPolicy policy;
  std::vector<std::string> texts;
  if (!ReadSetting(texts)) {
    policy.networks = LoopbackNetworks();
    texts.clear();
  }
  for (const std::string& text : texts) {
    StreamNetwork network;
    if (ParseStreamNetwork(text, network)) {
      policy.networks.push_back(network);
    } else {
      TraceSkipped(text);
    }
  }
  policy.ephemeral = ReadEphemeralRange();
  return policy;
}

bool StreamPolicy::AllowsBind(SocketAddress address) const {
  address.UnmapIPv4();
  uint16_t family;
  uint8_t bytes[16] = {};
  if (!AddressBytes(address, family, bytes) || IsUnspecified(family, bytes)) return false;
  for (const StreamNetwork& n : networks) {
    if (InNetwork(family, bytes, n)) return true;
  }
  return false;
}

bool StreamPolicy::AllowsConnect(SocketAddress address) const {
  address.UnmapIPv4();
  uint16_t family;
  uint8_t bytes[16] = {};
  if (!AddressBytes(address, family, bytes) || IsUnspecified(family, bytes)) return false;
  bool allowed = false;
  for (const StreamNetwork& n : networks) {
    if (InNetwork(family, bytes, n)) allowed = true;
  }
  if (!allowed) return false;
  if (!IsLoopback(family, bytes)) return true;
  const uint32_t port = address.Port();
  return port >= ephemeral.low && port <= ephemeral.high;
}

}  // namespace Processor::Network

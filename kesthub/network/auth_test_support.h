// (tests) A scripted security package: each context operation takes the
// next leg of its side's script (a status, a token to write, whether the
// package made a context). It counts the contexts and credentials made and
// freed, and records the targets and inputs it was given.
#pragma once

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "network/security_packages.h"

namespace Processor::Network::AuthTest {

struct Leg {
  uint32_t status;
  std::vector<uint8_t> token;
  bool makesContext = true;
};

class ScriptedPackages final : public SecurityPackageTable {
 public:
  bool QueryPackageInfo(const char* package, uint32_t* maxToken) override {
    if (std::strcmp(package, "NTLM") == 0 && ntlm) {
      *maxToken = 100;
      return true;
    }
    if (std::strcmp(package, "Negotiate") == 0 && negotiate) {
      *maxToken = 200;
      return true;
    }
    return false;
  }
  uint32_t AcquireCredentials(const char* package, uint32_t use, const AuthIdentity* identity,
                              SecurityCredentials* credentials) override {
    packages.push_back(package);
    if (identity != nullptr) {
      users.push_back(identity->user);
      domains.push_back(identity->domain);
    }
    uses.push_back(use);
    credentials->handle = &credentialsMade;
    ++credentialsMade;
    return kSecOk;
  }
  void FreeCredentials(SecurityCredentials) override { ++credentialsFreed; }
  uint32_t InitializeContext(SecurityCredentials, SecurityContext* context, const char* target,
                             uint32_t requirements, const uint8_t* input, uint32_t inputLength,
                             uint8_t* output, uint32_t* outputLength) override {
    targets.push_back(target != nullptr ? target : "(none)");
    this->requirements.push_back(requirements);
    return Play(client, context, input, inputLength, output, outputLength);
  }
  uint32_t AcceptContext(SecurityCredentials, SecurityContext* context, const uint8_t* input,
                         uint32_t inputLength, uint32_t requirements, uint8_t* output,
                         uint32_t* outputLength) override {
    this->requirements.push_back(requirements);
    return Play(server, context, input, inputLength, output, outputLength);
  }
  void DeleteContext(SecurityContext context) override {
    deleted.push_back(context.handle);
  }

  bool ntlm = true;
  bool negotiate = true;
  std::deque<Leg> client;
  std::deque<Leg> server;
  int credentialsMade = 0;
  int credentialsFreed = 0;
  int contextsMade = 0;
  std::vector<void*> deleted;
  std::vector<std::string> packages;
  std::vector<std::u16string> users;
  std::vector<std::u16string> domains;
  std::vector<uint32_t> uses;
  std::vector<std::string> targets;
  std::vector<uint32_t> requirements;
  std::vector<std::vector<uint8_t>> inputs;  // null input: recorded as {0xff}

 private:
  uint32_t Play(std::deque<Leg>& script, SecurityContext* context, const uint8_t* input,
                uint32_t inputLength, uint8_t* output, uint32_t* outputLength) {
    inputs.push_back(input == nullptr ? std::vector<uint8_t>{0xff}
                                      : std::vector<uint8_t>(input, input + inputLength));
    if (script.empty()) return kSecInternalError;
    Leg leg = script.front();
    script.pop_front();
    if (leg.makesContext && context->handle == nullptr) {
      context->handle = reinterpret_cast<void*>(static_cast<uintptr_t>(0x1000 + ++contextsMade));
    }
    if (leg.token.size() > *outputLength) return kSecBufferTooSmall;
    if (!leg.token.empty()) std::memcpy(output, leg.token.data(), leg.token.size());
    *outputLength = static_cast<uint32_t>(leg.token.size());
    return leg.status;
  }
};

}  // namespace Processor::Network::AuthTest

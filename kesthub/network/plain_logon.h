// Plain logons: a user name, a domain and a password checked against the
// system's accounts through PAM, service "kesthub" (PAM's default policy
// applies when no file of that name is configured). The PAM handle stands
// for the logon's token and lives as long as the logon.
#pragma once

#include <memory>
#include <string>

namespace Processor::Network {

constexpr const char* kPlainLogonService = "kesthub";

// A successful logon. Owned by the handler that made it; one thread.
class PlainLogon {
 public:
  ~PlainLogon();
  PlainLogon(const PlainLogon&) = delete;
  PlainLogon& operator=(const PlainLogon&) = delete;

  // Authenticates and checks the account: the user alone when `domain` is
  // null, empty or ".", else "domain\user". Null when PAM refuses (a wrong
  // password, an unknown or locked account). The password is handed to PAM
  // from a buffer that is wiped afterwards; nothing here traces it.
  static std::unique_ptr<PlainLogon> LogOn(const std::u16string& user, const char16_t* domain,
                                           const std::u16string& password);

  const std::string& UserName() const { return user_; }

 private:
  PlainLogon(void* handle, std::string user) : handle_(handle), user_(std::move(user)) {}
  void* handle_;
  std::string user_;
};

// Tests: the folder PAM reads the service's configuration from (null: the
// system's). Set before the logons it is meant for.
void SetPlainLogonConfigFolderForTest(const char* folder);

}  // namespace Processor::Network

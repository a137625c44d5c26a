// "Kestrum.Logon" objects: a user name and a password, made by the Global
// service CreateLogon or by the Logon constructor from one credentials
// text. The password is kept in storage that is wiped when it is replaced
// and when the object goes, and is never put into a trace or an error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "global/global_services.h"

namespace Kestrum {

// A UTF-16 text whose buffer is overwritten with zeros before it is
// replaced or freed. Not copyable. One thread at a time.
class WipedText {
 public:
  WipedText() = default;
  ~WipedText();
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;

  // Wipes what is held, then holds a copy of `text`.
  void Assign(const Processor::String& text);
  // Zeros the held units in place; the text is then empty.
  void Wipe() noexcept;
  Processor::String Text() const;
  // The buffer while it is held (tests).
  const char16_t* Data() const noexcept { return units_; }
  size_t Capacity() const noexcept { return capacity_; }

 private:
  char16_t* units_ = nullptr;
  size_t capacity_ = 0;
  size_t length_ = 0;
};

// The Logon object. No lock: callers that share one between threads
// synchronise themselves.
class LogonImpl final : public virtual Logon {
 public:
  LogonImpl(const Processor::String& user, const Processor::String& password);

  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return StandaloneAnswer<Logon>(this, id);
  }
  Processor::MetaClass* GetMetaClass() const override { return Processor::MetaClassOf<Logon>(); }

  void SetUser(const Processor::String& user) override { user_ = user; }
  Processor::String GetUser() override { return user_; }
  void SetPassword(const Processor::String& password) override { password_.Assign(password); }
  // For the in-process authentication only; the reflected getter refuses.
  Processor::String GetPassword() override { return password_.Text(); }

  const WipedText& PasswordStorage() const noexcept { return password_; }

 private:
  Processor::String user_;
  WipedText password_;
};

// A new Logon holding copies of both texts.
Processor::ResultRef<Logon> CreateLogon(const Processor::String& user,
                                        const Processor::String& password);
// "user:password": the user is what precedes the first ':', the password
// all that follows it (later colons included); no colon gives two empty
// texts.
Processor::ResultRef<Logon> CreateLogonFromCredentials(const Processor::String& credentials);

}  // namespace Kestrum

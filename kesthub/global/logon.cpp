#include "global/logon.h"

#include <cstring>
#include <new>

namespace Kestrum {

using Processor::ResultRef;
using Processor::String;

namespace {
// The compiler may not drop a store into memory that is about to be freed
// when the store goes through a volatile pointer.
void ZeroUnits(char16_t* units, size_t count) noexcept {
  volatile char16_t* out = units;
  for (size_t i = 0; i < count; i++) out[i] = 0;
}
}  // namespace

WipedText::~WipedText() {
  ZeroUnits(units_, capacity_);
  ::operator delete(units_);
}

void WipedText::Wipe() noexcept {
  ZeroUnits(units_, capacity_);
  length_ = 0;
}

void WipedText::Assign(const String& text) {
  const auto length = static_cast<size_t>(text.length());
  Wipe();
  if (length > capacity_) {
    auto* fresh = static_cast<char16_t*>(::operator new(length * sizeof(char16_t)));
    ::operator delete(units_);
    units_ = fresh;
    capacity_ = length;
  }
  if (length != 0) text.extract(0, static_cast<int32_t>(length), units_);
  length_ = length;
}

String WipedText::Text() const {
  if (length_ == 0) return String();
  return String(units_, static_cast<int32_t>(length_));
}

LogonImpl::LogonImpl(const String& user, const String& password) : user_(user) {
  password_.Assign(password);
}

ResultRef<Logon> CreateLogon(const String& user, const String& password) {
  return ResultRef<Logon>::Adopt(new LogonImpl(user, password));
}

ResultRef<Logon> CreateLogonFromCredentials(const String& credentials) {
  const int32_t colon = credentials.indexOf(char16_t(u':'));
  if (colon < 0) return CreateLogon(String(), String());
  String user(credentials, 0, colon);
  String password(credentials, colon + 1);
  ResultRef<Logon> made = CreateLogon(user, password);
  // The temporary copy of the password is not left in freed memory either.
  if (!password.isEmpty()) {
    ZeroUnits(password.getBuffer(password.length()), static_cast<size_t>(password.length()));
    password.releaseBuffer(0);
  }
  return made;
}

}  // namespace Kestrum

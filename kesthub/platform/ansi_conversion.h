// (internal) The conversions of the 9x table: text arguments into ANSI
// buffers owned by the call, whole ANSI answers read back into the caller's
// UTF-16 buffer by the wide functions' rules, and registry names and data.
// Used by w9x_system_api.cpp only. Every function is safe on any thread.
#pragma once

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "win32/code_page.h"
#include "win32/error.h"
#include "win32/find_file.h"
#include "win32/registry.h"

namespace Processor {
namespace AnsiConversion {


// A text longer than this many UTF-16 units is refused rather than
// converted (its ANSI buffer would not fit a 32-bit size).
constexpr size_t kMaxTextUnits = 1u << 28;
// The most bytes an ANSI answer may grow to while the call looks for its
// whole size, and how often it asks again when the answer grew meanwhile.
constexpr DWORD kMaxAnsiAnswer = 1u << 24;
constexpr int kAnswerAttempts = 4;
// A UTF-16 unit becomes at most this many UTF-8 bytes.
constexpr size_t kBytesPerUnit = 3;
// The longest module path the ANSI GetModuleFileName is asked for.
constexpr DWORD kModulePathBytes = 4096 * kBytesPerUnit;
constexpr DWORD kNameBytes = 1024 * kBytesPerUnit;

inline size_t UnitsOf(const WCHAR* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

inline bool IsStringType(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// The operations behave as Windows functions: an exhausted heap is a failed
// call, never an exception.
template <typename Result, typename Body>
Result Guarded(Result failed, Body body) noexcept {
  try {
    return body();
  } catch (const std::exception&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return failed;
  }
}

// A text argument in the ANSI code page, owned by the call; null stays null.
class AnsiText {
 public:
  explicit AnsiText(LPCWSTR text) {
    if (text == nullptr) return;
    const size_t units = UnitsOf(text);
    if (units > kMaxTextUnits) throw std::length_error("text too long");
    buffer_.assign(kBytesPerUnit * units + 1, '\0');
    WideCharToMultiByte(CP_ACP, 0, text, -1, buffer_.data(), static_cast<int>(buffer_.size()),
                        nullptr, nullptr);
    present_ = true;
  }
  AnsiText(const AnsiText&) = delete;
  AnsiText& operator=(const AnsiText&) = delete;
  LPSTR Get() { return present_ ? buffer_.data() : nullptr; }

 private:
  bool present_ = false;
  std::vector<char> buffer_;
};

// The form of every operation whose one text argument is all it converts:
// `call` gets the text in the ANSI code page (null stays null) and answers
// for the operation.
template <typename Result, typename Call>
Result WithAnsiText(Result failed, LPCWSTR text, Call call) noexcept {
  return Guarded<Result>(failed, [&] {
    AnsiText ansi(text);
    return call(ansi.Get());
  });
}

// `units` UTF-16 units (NULs included) in the ANSI code page.
inline std::string AnsiOf(const WCHAR* text, size_t units) {
  if (units == 0) return {};
  if (units > kMaxTextUnits) throw std::length_error("text too long");
  std::string out(kBytesPerUnit * units, '\0');
  const int n = WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(units), out.data(),
                                    static_cast<int>(out.size()), nullptr, nullptr);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// `bytes` bytes of ANSI text (NULs included) in UTF-16.
inline std::u16string WideOf(const char* text, size_t bytes) {
  if (bytes == 0) return {};
  std::u16string out(bytes, u'\0');  // never more units than bytes
  const int n = MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(bytes), out.data(),
                                    static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// The text up to its first NUL inside a fixed field of `capacity` bytes.
inline std::u16string WideOfField(const char* field, size_t capacity) {
  size_t n = 0;
  while (n < capacity && field[n] != 0) ++n;
  return WideOf(field, n);
}

inline void CopyField(const std::u16string& text, WCHAR* field, size_t capacity) {
  const size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(field, text.data(), n * sizeof(WCHAR));
  field[n] = 0;
}

// Asks an ANSI function that follows the rule of GetCurrentDirectory (the
// length when the text fits, else the size needed with its NUL) for its
// whole answer. False with the function's last error when it fails.
template <typename Call>
bool WholeAnswer(Call call, std::string& out) {
  std::string buffer(MAX_PATH * kBytesPerUnit, '\0');
  for (int attempt = 0; attempt < kAnswerAttempts; ++attempt) {
    SetLastError(ERROR_SUCCESS);
    const DWORD r = call(static_cast<DWORD>(buffer.size()), buffer.data());
    if (r == 0 && GetLastError() != ERROR_SUCCESS) return false;
    if (r < buffer.size()) {
      out.assign(buffer.data(), r);
      return true;
    }
    if (r > kMaxAnsiAnswer) break;
    buffer.assign(r, '\0');
  }
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return false;
}

// The rule of the wide function for a text answer: the text and its NUL
// when they fit, else the size needed.
inline DWORD WideAnswer(const std::u16string& text, WCHAR* buffer, DWORD size) {
  if (buffer == nullptr || size <= text.size()) return static_cast<DWORD>(text.size() + 1);
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  return static_cast<DWORD>(text.size());
}

template <typename Call>
DWORD ConvertedAnswer(Call call, WCHAR* buffer, DWORD size) {
  if (buffer == nullptr && size > 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string answer;
  if (!WholeAnswer(call, answer)) return 0;
  return WideAnswer(WideOf(answer.data(), answer.size()), buffer, size);
}

inline void FindDataFromAnsi(const WIN32_FIND_DATAA& ansi, WIN32_FIND_DATAW* wide) {
  wide->dwFileAttributes = ansi.dwFileAttributes;
  wide->ftCreationTime = ansi.ftCreationTime;
  wide->ftLastAccessTime = ansi.ftLastAccessTime;
  wide->ftLastWriteTime = ansi.ftLastWriteTime;
  wide->nFileSizeHigh = ansi.nFileSizeHigh;
  wide->nFileSizeLow = ansi.nFileSizeLow;
  wide->dwReserved0 = ansi.dwReserved0;
  wide->dwReserved1 = ansi.dwReserved1;
  CopyField(WideOfField(ansi.cFileName, MAX_PATH), wide->cFileName, MAX_PATH);
  CopyField(WideOfField(ansi.cAlternateFileName, 14), wide->cAlternateFileName, 14);
}

// A name answered by an ANSI registry enumeration, into the caller's buffer
// of `*length` units with the NUL. The ANSI buffer is made large enough for
// any name that fits the caller's.
template <typename Call>
LONG EnumeratedName(LPWSTR name, LPDWORD length, Call call) {
  if (name == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
  const DWORD capacity = *length;
  const size_t units = std::min<size_t>(capacity, REG_MAX_VALUE_NAME + 1);
  std::vector<char> ansi(units * kBytesPerUnit + 1, '\0');
  DWORD ansiLength = static_cast<DWORD>(ansi.size());
  const LONG rc = call(ansi.data(), &ansiLength);
  if (rc != ERROR_SUCCESS) return rc;
  const std::u16string wide = WideOf(ansi.data(), std::min<size_t>(ansiLength, ansi.size()));
  if (wide.size() + 1 > capacity) return ERROR_MORE_DATA;
  std::memcpy(name, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
  *length = static_cast<DWORD>(wide.size());
  return ERROR_SUCCESS;
}

// Value data read through an ANSI call `call(data, size, type)`: string data
// comes back in UTF-16, other data as it is. `ansiSize` is the size the ANSI
// function is first given.
template <typename Call>
LONG ConvertedData(Call call, LPDWORD type, LPBYTE data, LPDWORD size, DWORD ansiSize) {
  DWORD storedType = REG_NONE;
  const auto report = [&](LONG rc) {
    if (type != nullptr && (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA)) *type = storedType;
    return rc;
  };
  if (size == nullptr) {
    if (data != nullptr) return ERROR_INVALID_PARAMETER;
    return report(call(nullptr, nullptr, &storedType));
  }
  if (data == nullptr) {
    DWORD s = 0;
    const LONG rc = call(nullptr, &s, &storedType);
    // Each ANSI byte gives at most one UTF-16 unit: twice is enough room.
    if (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) *size = IsStringType(storedType) ? s * 2 : s;
    return report(rc);
  }
  const DWORD callerSize = *size;
  std::vector<BYTE> ansi(std::max<DWORD>(ansiSize, 1));
  DWORD s = ansiSize;
  LONG rc = call(ansi.data(), &s, &storedType);
  // UTF-8 text can be longer than the UTF-16 text the caller has room for;
  // ask again with room for the whole of it when it might still fit.
  if (rc == ERROR_MORE_DATA && IsStringType(storedType) && s <= kMaxAnsiAnswer &&
      s <= callerSize / 2 * kBytesPerUnit + kBytesPerUnit) {
    ansi.assign(std::max<DWORD>(s, 1), 0);
    rc = call(ansi.data(), &s, &storedType);
  }
  if (rc == ERROR_MORE_DATA) {
    *size = IsStringType(storedType) ? s * 2 : s;
    return report(rc);
  }
  if (rc != ERROR_SUCCESS) return rc;
  s = std::min<DWORD>(s, static_cast<DWORD>(ansi.size()));
  if (!IsStringType(storedType)) {
    if (s > callerSize) {
      *size = s;
      return report(ERROR_MORE_DATA);
    }
    std::memcpy(data, ansi.data(), s);
    *size = s;
    return report(ERROR_SUCCESS);
  }
  const std::u16string wide = WideOf(reinterpret_cast<const char*>(ansi.data()), s);
  const DWORD bytes = static_cast<DWORD>(wide.size() * sizeof(WCHAR));
  *size = bytes;
  if (bytes > callerSize) return report(ERROR_MORE_DATA);
  std::memcpy(data, wide.data(), bytes);
  return report(ERROR_SUCCESS);
}

}  // namespace AnsiConversion
}  // namespace Processor

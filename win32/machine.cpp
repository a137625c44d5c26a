// The machine functions of machine.h.
#include "win32/machine.h"

#include <pwd.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "win32/error.h"
#include "win32/native_text.h"
#include "win32/no_throw.h"

namespace {

// The lowest address a program may map (mmap_min_addr's usual value) and the
// top of a 32-bit process's space below the last page.
constexpr uintptr_t kMinimumAddress = 0x00010000u;
constexpr uintptr_t kMaximumAddress = 0xFFFEFFFFu;
constexpr WORD kProcessorLevel = 6;
// Compared with the name's length in native bytes, before any conversion and without the NUL.
constexpr size_t kMaxUserNameBytes = 1024;

// Asks the password database for the effective user first and falls back to the USER variable when
// there is no entry. Answers false when neither gives a name or the name is over the limit; `out`
// may already be written then.
bool UserName(std::string& out) {
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when the system has no suggestion, hence the default of 4096.
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 4096);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns its error instead of setting errno. ERANGE means the buffer was too small,
  // so it doubles until it has reached 1 MiB: from 4096 that is eight doublings. The strings of
  // `entry` point into `buffer`, so the name is copied out before the buffer goes away.
  while (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found != nullptr && found->pw_name != nullptr) {
    out = found->pw_name;
  } else {
    const char* variable = getenv("USER");
    if (variable == nullptr || variable[0] == 0) return false;
    out = variable;
  }
  return out.size() <= kMaxUserNameBytes;
}

// The last byte of `host` is never offered to gethostname, so the text ends in a NUL even if a
// long name is cut without one.
bool ComputerName(std::string& out) {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return false;
  out = host;
  // "build.example" becomes "build"; a name that starts with a dot becomes empty and counts as a
  // failure.
  const size_t dot = out.find('.');
  if (dot != std::string::npos) out.erase(dot);
  return !out.empty();
}

// Char follows from the buffer's type, so one body serves the W and A calls. A null buffer is
// accepted only with a size of 0, which is how a caller asks for the size needed.
template <typename Char>
BOOL GetUserNameT(Char* buffer, LPDWORD size) {
  if (size == nullptr || (buffer == nullptr && *size > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string name;
  if (!UserName(name)) {
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
  }
  const std::basic_string<Char> text = Win32Native::FromNative<Char>(name);
  const DWORD needed = static_cast<DWORD>(text.size() + 1);
  // `needed` is at least 1, so a size of 0 returns here and a null buffer never reaches the copy.
  // For "anna" a size of 4 fails and 5 succeeds; `size` receives 5 both times.
  if (*size < needed) {
    *size = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, text.c_str(), needed * sizeof(Char));
  *size = needed;
  return TRUE;
}

// Same preconditions as GetUserNameT, but the length reported on success leaves out the NUL.
template <typename Char>
BOOL GetComputerNameT(Char* buffer, LPDWORD size) {
  if (size == nullptr || (buffer == nullptr && *size > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string name;
  if (!ComputerName(name)) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  const std::basic_string<Char> text = Win32Native::FromNative<Char>(name);
  // Equality fails too, since the NUL needs a unit of its own: for "host" a size of 4 fails and
  // receives 5, while a size of 5 succeeds and receives 4.
  if (*size <= text.size()) {
    *size = static_cast<DWORD>(text.size() + 1);
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(Char));
  *size = static_cast<DWORD>(text.size());
  return TRUE;
}

// The variable is read on each call, so a change to it takes effect with the next text.
void DebugOutput(const std::string& text) {
  const char* wanted = getenv("KESTHUB_DEBUG_OUTPUT");
  if (wanted == nullptr || wanted[0] == 0) return;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

using Win32Kernel::NoThrow;

WIN32_API void GetSystemInfo(LPSYSTEM_INFO info) {
  if (info == nullptr) return;
  // Fields not set below, such as wProcessorRevision, stay 0.
  std::memset(info, 0, sizeof *info);
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
  const long page = sysconf(_SC_PAGESIZE);
  info->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096u;
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(kMinimumAddress);
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(kMaximumAddress);
  cpu_set_t set;
  CPU_ZERO(&set);
  DWORD mask = 0;
  DWORD count = 0;
  // This can fail where the kernel's processor mask is larger than cpu_set_t; the count then stays
  // 0 and the fallback below takes over.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &set)) continue;
      // The mask has room for processors 0 to 31, and a larger shift would be undefined. Higher
      // ones are still counted: a process bound to processors 2 and 40 gets mask 4 and count 2.
      if (cpu < 32) mask |= 1u << cpu;
      ++count;
    }
  }
  if (count == 0) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    count = online > 0 ? static_cast<DWORD>(online) : 1u;
    // Assumes the processors are numbered from 0: four give 0xF. A count of 32 or more is handled
    // apart because shifting a 32-bit value by 32 is undefined.
    mask = count >= 32 ? 0xFFFFFFFFu : (1u << count) - 1;
  }
  info->dwActiveProcessorMask = mask;
  info->dwNumberOfProcessors = count;
  info->dwProcessorType = PROCESSOR_INTEL_PENTIUM;
  info->dwAllocationGranularity = info->dwPageSize;
  info->wProcessorLevel = kProcessorLevel;
}

WIN32_API void GetNativeSystemInfo(LPSYSTEM_INFO info) { GetSystemInfo(info); }

WIN32_API BOOL GetUserNameW(LPWSTR buffer, LPDWORD size) {
  return NoThrow<BOOL>(FALSE, [&] { return GetUserNameT(buffer, size); });
}
WIN32_API BOOL GetUserNameA(LPSTR buffer, LPDWORD size) {
  return NoThrow<BOOL>(FALSE, [&] { return GetUserNameT(buffer, size); });
}
WIN32_API BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size) {
  return NoThrow<BOOL>(FALSE, [&] { return GetComputerNameT(buffer, size); });
}
WIN32_API BOOL GetComputerNameA(LPSTR buffer, LPDWORD size) {
  return NoThrow<BOOL>(FALSE, [&] { return GetComputerNameT(buffer, size); });
}
WIN32_API BOOL SetComputerNameW(LPCWSTR) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}
WIN32_API BOOL SetComputerNameA(LPCSTR) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

WIN32_API void OutputDebugStringW(LPCWSTR text) {
  if (text == nullptr) return;
  // The lambda answers a 0 that nobody reads, to match the result type given to NoThrow.
  NoThrow<int>(0, [&] {
    DebugOutput(Win32Text::ToUtf8(text));
    return 0;
  });
}
WIN32_API void OutputDebugStringA(LPCSTR text) {
  if (text == nullptr) return;
  // Narrow text is passed on byte for byte, with no conversion.
  NoThrow<int>(0, [&] {
    DebugOutput(text);
    return 0;
  });
}

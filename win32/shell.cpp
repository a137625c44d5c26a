// ShellExecute and ShellExecuteEx of shell.h.
#include "win32/shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "win32/command_line_quote.h"
#include "win32/error.h"
#include "win32/no_throw.h"
#include "win32/process.h"
#include "win32/sync.h"
#include "win32/text.h"

namespace {

constexpr const char* kOpener = "xdg-open";
constexpr const char* kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

// Folds ASCII capitals only, so the result does not depend on the locale: "OPEN" and "Open" both
// match.
bool EqualsOpen(const std::u16string& verb) {
  if (verb.size() != 4) return false;
  const char16_t* open = u"open";
  for (size_t i = 0; i < 4; ++i) {
    char16_t c = verb[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    if (c != open[i]) return false;
  }
  return true;
}

bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  // Folders usually carry the execute bit too, hence the test for a regular file. stat follows
  // symbolic links, so a link to a program passes.
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// A program name without '/' is searched on PATH; false when none is found.
bool FindOnPath(const std::string& name, std::string& found) {
  const char* variable = getenv("PATH");
  // An empty PATH is treated like an unset one.
  const std::string path = variable != nullptr && variable[0] != 0 ? variable : kDefaultSearchPath;
  size_t start = 0;
  // With <= an empty last entry is visited too: in "/bin:" the second round starts at 5, the size,
  // and searches the current folder.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string folder = end > start ? path.substr(start, end - start) : ".";
    const std::string candidate = folder + "/" + name;
    if (IsExecutableFile(candidate)) {
      found = candidate;
      return true;
    }
    start = end + 1;
  }
  return false;
}

// An address such as "https://host/" or "mailto:x": a scheme of letters,
// digits, '+', '-' or '.', starting with a letter, then ':'.
bool IsAddress(const std::string& text) {
  const size_t colon = text.find(':');
  // A single letter before the colon is not taken as a scheme, so a drive path such as "C:\x" is
  // no address.
  if (colon == std::string::npos || colon < 2) return false;
  if (!((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) return false;
  for (size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Borrows the caller's strings, which must outlive the Execute call. wantProcess says whether the
// process handle is handed over or closed.
struct Request {
  const WCHAR* verb;
  const WCHAR* file;
  const WCHAR* parameters;
  const WCHAR* directory;
  bool wantProcess;
};

// Starts what the request names; the last error is set on failure.
bool Execute(const Request& request, HANDLE* process) {
  // A null or empty verb means the default action, which here is the same as open.
  if (request.verb != nullptr && request.verb[0] != 0 && !EqualsOpen(request.verb)) {
    SetLastError(ERROR_NO_ASSOCIATION);
    return false;
  }
  if (request.file == nullptr || request.file[0] == 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  const std::string file = Win32Text::ToUtf8(request.file);
  std::string program;
  std::u16string commandLine;
  struct stat info {};
  // A relative name is resolved against this process's current folder, not against
  // request.directory.
  const bool exists = stat(file.c_str(), &info) == 0;
  if (file.find('/') == std::string::npos && !exists) {
    if (!FindOnPath(file, program)) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return false;
    }
  } else if (exists && IsExecutableFile(file)) {
    // A bare name here means the file beside us, not one found on PATH.
    program = file.find('/') == std::string::npos ? "./" + file : file;
  }
  if (!program.empty()) {
    // Only fills the place of argument zero. The real path goes separately as the application
    // name, so it needs no quoting here.
    commandLine = u"program";
    if (request.parameters != nullptr && request.parameters[0] != 0) {
      commandLine += u" ";
      // Added unquoted: the parameters are already command-line text and may hold several
      // arguments.
      commandLine += request.parameters;
    }
  } else {
    // Reached by files that are not executable, by folders, and by names with a '/' that do not
    // exist; of the last, only addresses go on.
    if (!exists && !IsAddress(file)) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return false;
    }
    if (!FindOnPath(kOpener, program)) {
      SetLastError(ERROR_NO_ASSOCIATION);
      return false;
    }
    std::u16string document = request.file;
    // A relative name that starts with '-' would read as an option.
    if (document[0] == u'-') document = u"./" + document;
    // Quoted so that a name with spaces reaches the opener as one argument.
    commandLine = u"xdg-open " + Win32Text::QuoteCommandLineArgument(document);
  }
  const std::u16string application = Win32Text::ToUtf16(program.c_str());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  // The command line is passed as a writable buffer, as CreateProcessW requires. On failure its
  // last error stays in place for the caller to translate.
  if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, request.directory, &startup, &started)) {
    return false;
  }
  // Closing a handle does not end what it refers to; the program runs on.
  CloseHandle(started.hThread);
  if (request.wantProcess) {
    *process = started.hProcess;
  } else {
    CloseHandle(started.hProcess);
  }
  return true;
}

// The HINSTANCE carries a small number, not a module. Codes without a case of their own,
// ERROR_NO_ASSOCIATION among them, keep SE_ERR_NOASSOC.
HINSTANCE ShellErrorValue(DWORD error) {
  INT_PTR value = SE_ERR_NOASSOC;
  switch (error) {
    case ERROR_FILE_NOT_FOUND: value = SE_ERR_FNF; break;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY: value = SE_ERR_PNF; break;
    case ERROR_ACCESS_DENIED: value = SE_ERR_ACCESSDENIED; break;
    case ERROR_NOT_ENOUGH_MEMORY: value = SE_ERR_OOM; break;
    default: break;
  }
  return reinterpret_cast<HINSTANCE>(value);
}

HINSTANCE SuccessValue() { return reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(SE_ERR_SUCCESS_VALUE)); }

// Holds the UTF-16 form of a string and keeps null apart from empty. The pointer from Get is valid
// only while the object lives.
class WideCopy {
 public:
  explicit WideCopy(const char* text) : present_(text != nullptr) {
    if (present_) text_ = Win32Text::ToUtf16(text);
  }
  WideCopy(const WideCopy&) = delete;
  WideCopy& operator=(const WideCopy&) = delete;
  const WCHAR* Get() const { return present_ ? text_.c_str() : nullptr; }

 private:
  bool present_;
  std::u16string text_;
};

}  // namespace

using Win32Kernel::NoThrow;

WIN32_API BOOL ShellExecuteExW(LPSHELLEXECUTEINFOW info) {
  return NoThrow<BOOL>(FALSE, [&]() -> BOOL {
    if (info == nullptr || info->cbSize != sizeof *info) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // Cleared first, so a caller finds no stale handle after a failure or when it did not ask for
    // one.
    info->hProcess = nullptr;
    const Request request{info->lpVerb, info->lpFile, info->lpParameters, info->lpDirectory,
                          (info->fMask & SEE_MASK_NOCLOSEPROCESS) != 0};
    HANDLE process = nullptr;
    if (!Execute(request, &process)) {
      info->hInstApp = ShellErrorValue(GetLastError());
      return FALSE;
    }
    info->hInstApp = SuccessValue();
    info->hProcess = process;
    return TRUE;
  });
}

WIN32_API BOOL ShellExecuteExA(LPSHELLEXECUTEINFOA info) {
  return NoThrow<BOOL>(FALSE, [&]() -> BOOL {
    if (info == nullptr || info->cbSize != sizeof *info) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // Named locals, because `wide` stores bare pointers into them until the call returns.
    WideCopy verb(info->lpVerb), file(info->lpFile), parameters(info->lpParameters),
        directory(info->lpDirectory);
    SHELLEXECUTEINFOW wide{};
    wide.cbSize = sizeof wide;
    // Carries SEE_MASK_NOCLOSEPROCESS along; without it the process handle would be closed, not
    // returned.
    wide.fMask = info->fMask;
    wide.hwnd = info->hwnd;
    wide.lpVerb = verb.Get();
    wide.lpFile = file.Get();
    wide.lpParameters = parameters.Get();
    wide.lpDirectory = directory.Get();
    wide.nShow = info->nShow;
    const BOOL ok = ShellExecuteExW(&wide);
    // Copied on failure too, since hInstApp then holds the error value.
    info->hInstApp = wide.hInstApp;
    info->hProcess = wide.hProcess;
    return ok;
  });
}

namespace {
// ShellExecute as the Ex form of the same character width answers it.
template <typename Info, typename Text>
HINSTANCE ExecuteThroughEx(BOOL (*executeEx)(Info*), HWND window, Text verb, Text file,
                           Text parameters, Text directory, INT show) {
  // fMask stays 0, so no process handle is requested and Execute closes it.
  Info info{};
  info.cbSize = sizeof info;
  info.hwnd = window;
  info.lpVerb = verb;
  info.lpFile = file;
  info.lpParameters = parameters;
  info.lpDirectory = directory;
  info.nShow = show;
  // The BOOL can be dropped, as hInstApp tells success from failure.
  executeEx(&info);
  return info.hInstApp;
}
}  // namespace

WIN32_API HINSTANCE ShellExecuteW(HWND window, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters,
                                  LPCWSTR directory, INT show) {
  return ExecuteThroughEx(&ShellExecuteExW, window, verb, file, parameters, directory, show);
}

WIN32_API HINSTANCE ShellExecuteA(HWND window, LPCSTR verb, LPCSTR file, LPCSTR parameters,
                                  LPCSTR directory, INT show) {
  return ExecuteThroughEx(&ShellExecuteExA, window, verb, file, parameters, directory, show);
}

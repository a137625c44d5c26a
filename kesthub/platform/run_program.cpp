/*
 * Starts a path in one of two ways and answers with a result code plus an optional exit code.
 * RunProgram classifies the path first: a document goes to OpenDocument and the shell's "open"
 * verb, while an executable or a script gets a command line built here and goes to CreateProcess.
 * Both ways reach the system through TheSystemApi and, once started, hand the process handle to
 * Watch, which decides whether to wait and closes it. When the start call itself fails, its error
 * is stored as the exit code and traced.
 */
#include "platform/run_program.h"

#include <string>

#include "core/formatter.h"
#include "core/message_table.h"
#include "core/trace.h"
#include "core/utf8_text.h"
#include "core/variant.h"
#include "platform/system_api.h"
#include "win32/command_line_quote.h"
#include "win32/error.h"
#include "win32/process.h"
#include "win32/shell.h"
#include "win32/sync.h"

namespace Processor {
namespace {

constexpr uint32_t kMessageCannotExecute = 283;
constexpr int32_t kFailedStartLevel = 3;
constexpr uint32_t kFailedStartFacility = 1;
constexpr uint32_t kFailedStartNumber = 101;
const char16_t kScriptInterpreter[] = u"/bin/sh";

// The length is passed along, so text with embedded nulls is copied whole and no terminator is
// needed.
std::u16string ToU16(const String& s) {
  return std::u16string(reinterpret_cast<const char16_t*>(s.getBuffer()),
                        static_cast<size_t>(s.length()));
}

// The size test must come first: for "sh" and ".exe" the start position 2 - 4 would wrap, and
// compare would throw.
bool EndsWith(const std::u16string& text, const std::u16string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The path without the double quotes a caller may have put around it.
std::u16string Unquoted(const std::u16string& path) {
  // The size test keeps a lone quote from counting as both the opening and the closing one.
  if (path.size() >= 2 && path.front() == u'"' && path.back() == u'"') {
    return path.substr(1, path.size() - 2);
  }
  return path;
}

// One argument as the command-line splitter reads it back: bare when it
// needs no quotes, else quoted.
std::u16string QuoteArgument(const std::u16string& argument) {
  // An empty argument must go on to be quoted: left bare, it would vanish between the blanks of
  // the command line.
  if (!argument.empty() && argument.find_first_of(u" \t\"") == std::u16string::npos) {
    return argument;
  }
  return Win32Text::QuoteCommandLineArgument(argument);
}

// The error is a parameter because callers must read GetLastError before formatting or tracing can
// replace it.
void TraceFailedStart(const String& path, DWORD error) {
  try {
    const Variant arguments[] = {Variant(path), Variant(FormatWin32ErrorText(error))};
    TraceFormatted(kFailedStartLevel, kFailedStartFacility, kFailedStartNumber,
                   String(MessageText(kMessageCannotExecute)), arguments, 2);
  } catch (...) {
    // The trace must not turn a failed start into a second failure.
  }
}

void Store(DWORD* exitCode, DWORD value) {
  if (exitCode != nullptr) *exitCode = value;
}

// Waits for the process (or the cancel event) and closes the handle.
int32_t Watch(HANDLE process, HANDLE cancelEvent, DWORD* exitCode) {
  // Tested before the cancel event, since without a handle there is nothing to wait for or to
  // close.
  if (process == nullptr) {
    Store(exitCode, 0);
    return kRunNotStarted;
  }
  if (cancelEvent == nullptr) {
    CloseHandle(process);
    Store(exitCode, 0);
    return kRunNotWaited;
  }
  // The cancel event stands first because the wait answers the lowest signalled index: if both are
  // signalled, the cancel wins.
  const HANDLE handles[] = {cancelEvent, process};
  const DWORD signalled = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  // Index 1 (the process) and a failed wait both go past this test and end as kRunEnded.
  if (signalled == WAIT_OBJECT_0) {
    // Closing the handle gives up only this reference; the process itself runs on.
    CloseHandle(process);
    Store(exitCode, 1);
    return kRunNotWaited;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) code = 0;
  CloseHandle(process);
  Store(exitCode, code);
  return kRunEnded;
}

int32_t OpenDocument(const String& path, const std::u16string& directory,
                     const std::u16string& arguments, HANDLE cancelEvent, DWORD* exitCode,
                     bool hidden) {
  // Must live until the call returns, as the structure below holds just a raw pointer to its text.
  const std::u16string file = ToU16(path);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // SEE_MASK_NOCLOSEPROCESS makes the shell hand back hProcess, which Watch needs and which this
  // code must then close.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = u"open";
  info.lpFile = file.c_str();
  info.lpParameters = arguments.empty() ? nullptr : arguments.c_str();
  info.lpDirectory = directory.empty() ? nullptr : directory.c_str();
  info.nShow = hidden ? SW_HIDE : SW_SHOWNORMAL;
  if (!TheSystemApi().ShellExecuteEx(&info)) {
    const DWORD error = GetLastError();
    Store(exitCode, error);
    TraceFailedStart(path, error);
    return kRunNotStarted;
  }
  const auto instance = reinterpret_cast<uintptr_t>(info.hInstApp);
  // By the shell's convention a value above 32 means success and a lower one is an error code, so
  // 31 gives exit code 31 and kRunNotStarted.
  if (instance <= 32) {
    if (info.hProcess != nullptr) CloseHandle(info.hProcess);
    Store(exitCode, static_cast<DWORD>(instance));
    return kRunNotStarted;
  }
  return Watch(info.hProcess, cancelEvent, exitCode);
}

}  // namespace

// Tests the endings first and searches for a runnable file last, so a ".sh" file with its execute
// bit set still counts as a script. The tails that end in a quote match a path given in double
// quotes.
ProgramKind ClassifyProgramPath(const String& path) {
  String lower(path);
  lower.toLower();
  const std::u16string text = ToU16(lower);
  for (const char16_t* tail : {u".exe", u".exe\""}) {
    if (EndsWith(text, tail)) return ProgramKind::kExecutable;
  }
  for (const char16_t* tail : {u".bat", u".bat\"", u".cmd", u".cmd\"", u".sh", u".sh\""}) {
    if (EndsWith(text, tail)) return ProgramKind::kScript;
  }
  // A Linux program has no extension: a file the caller may run, judged by
  // the same search that will start it (a bare name: PATH only).
  std::string file;
  // Taken from the path as given, not the lower-cased copy, because Linux file names are
  // case-sensitive.
  const std::u16string unquoted = Unquoted(ToU16(path));
  Utf16ToUtf8(file, unquoted.data(), unquoted.size());
  char found[4096];
  // Only the success of the search counts here; the path written to the buffer is not used.
  if (!file.empty() && FindProgramA(file.c_str(), found, sizeof found) == ERROR_SUCCESS) {
    return ProgramKind::kExecutable;
  }
  return ProgramKind::kDocument;
}

int32_t RunProgram(const String& path, const String& workingDirectory, const String& arguments,
                   HANDLE cancelEvent, DWORD* exitCode, bool hidden) noexcept {
  try {
    const std::u16string directory = ToU16(workingDirectory);
    const std::u16string args = ToU16(arguments);
    const ProgramKind kind = ClassifyProgramPath(path);
    if (kind == ProgramKind::kDocument) {
      return OpenDocument(path, directory, args, cancelEvent, exitCode, hidden);
    }

    const std::u16string program = Unquoted(ToU16(path));
    std::u16string application;
    std::u16string commandLine;
    if (kind == ProgramKind::kScript) {
      application = kScriptInterpreter;
      commandLine = QuoteArgument(application) + u" ";
    } else {
      application = program;
    }
    // The interpreter would read a script path that starts with "-" as its
    // own options; "./" keeps it the file it names.
    const bool optionLike = kind == ProgramKind::kScript && !program.empty() && program[0] == u'-';
    // For the script "-x.sh" with arguments "1 2" the whole line becomes: /bin/sh ./-x.sh 1 2
    commandLine += QuoteArgument(optionLike ? u"./" + program : program);
    // Appended as given: quoting the arguments here would turn several of them into one, so the
    // caller quotes those with blanks.
    if (!args.empty()) commandLine += u" " + args;

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (hidden) {
      startup.dwFlags = STARTF_USESHOWWINDOW;
      startup.wShowWindow = SW_HIDE;
    }
    PROCESS_INFORMATION process{};
    // The command line is passed through data() because CreateProcess takes a writable buffer.
    if (!TheSystemApi().CreateProcess(application.c_str(), commandLine.data(), nullptr, nullptr,
                                      FALSE, CREATE_NEW_CONSOLE | CREATE_UNICODE_ENVIRONMENT,
                                      nullptr, directory.empty() ? nullptr : directory.c_str(),
                                      &startup, &process)) {
      const DWORD error = GetLastError();
      Store(exitCode, error);
      TraceFailedStart(path, error);
      return kRunNotStarted;
    }
    // Nothing here uses the thread handle; Watch closes just the process handle.
    if (process.hThread != nullptr) CloseHandle(process.hThread);
    return Watch(process.hProcess, cancelEvent, exitCode);
  } catch (...) {
    // Whatever was thrown is reported with this one code, since an exception leaving a noexcept
    // function would end the program.
    Store(exitCode, ERROR_NOT_ENOUGH_MEMORY);
    return kRunNotStarted;
  }
}

}  // namespace Processor

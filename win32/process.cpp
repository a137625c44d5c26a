// Child processes: CreateProcessW over posix_spawn with an argument vector,
// process objects, and the watcher thread that reaps every child the layer
// started (through a pidfd each, in one epoll set) and signals its object,
// so that no child is left a zombie whether or not its handles are open.
#include "win32/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "win32/command_line.h"
#include "win32/error.h"
#include "win32/handle_table.h"
#include "win32/no_throw.h"
#include "win32/process_object.h"
#include "win32/quiet_thread.h"
#include "win32/sync.h"
#include "win32/text.h"
#include "win32/thread.h"
#include "win32/waitable.h"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace Win32Kernel {
namespace {

// An environment block has no length of its own; one longer than this is
// taken for a missing terminator.
constexpr size_t kMaxEnvironmentBlockUnits = 1u << 22;
constexpr const char* kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";
constexpr int kWatcherBatch = 16;

// A child process. Owned by its handles and, until the child is reaped, by
// the watcher. Thread-safe: any thread.
class ProcessObject final : public Waitable {
 public:
  explicit ProcessObject(pid_t pid) : Waitable(ObjectKind::kProcess, &changeWord_, false), pid_(pid) {}

  AcquireResult TryAcquire(DWORD) override {
    return exited_.load() ? AcquireResult::kAcquired : AcquireResult::kNotSignalled;
  }

  // By the watcher, once the child is reaped.
  void Exited(DWORD exitCode) {
    exitCode_.store(exitCode);
    exited_.store(true);
    NotifyChanged();
  }

  DWORD Pid() const { return static_cast<DWORD>(pid_); }
  DWORD ExitCode() const { return exitCode_.load(); }

 private:
  uint32_t changeWord_ = 0;
  const pid_t pid_;
  std::atomic<bool> exited_{false};
  std::atomic<DWORD> exitCode_{STILL_ACTIVE};
};

DWORD ExitCodeOf(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return static_cast<DWORD>(info.si_status) & 0xFFu;
  return 0x80u + static_cast<DWORD>(info.si_status);
}

DWORD ExitCodeOfStatus(int status) {
  if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 0x80u + static_cast<DWORD>(WTERMSIG(status));
  return 0;
}

struct WatchedChild {
  ProcessObject* process;  // one reference
  int pidfd;
};

// The one watcher of the process: an epoll set of the children's pidfds and
// the thread that waits on it. Started on the first child; lives as long as
// the process. Thread-safe: any thread may add a child.
class ChildWatcher {
 public:
  ChildWatcher() { pthread_atfork(&ForkPrepare, &ForkParent, &ForkChild); }

  static ChildWatcher& Instance() {
    static ChildWatcher* const watcher = new ChildWatcher;
    return *watcher;
  }

  // Takes over one reference to `process`. Answers false (and keeps nothing)
  // when the child cannot be watched; the caller then reaps it.
  bool Watch(ProcessObject* process) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(process->Pid()), 0));
    if (pidfd < 0) return WatchWithThread(process);
    fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    auto* child = new (std::nothrow) WatchedChild{process, pidfd};
    std::lock_guard<std::mutex> guard(lock_);
    if (child == nullptr || !EnsureStarted()) {
      delete child;
      close(pidfd);
      return false;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = child;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, pidfd, &event) != 0) {
      delete child;
      close(pidfd);
      return false;
    }
    return true;
  }

 private:
  bool EnsureStarted() {
    if (epoll_ < 0) epoll_ = StartEpollWatcher(&Run);
    return epoll_ >= 0;
  }

  static void* Run(void* argument) {
    const int epoll = static_cast<int>(reinterpret_cast<intptr_t>(argument));
    epoll_event events[kWatcherBatch];
    for (;;) {
      const int n = WaitForWatchedEvents(epoll, events, kWatcherBatch);
      if (n < 0) return nullptr;
      for (int i = 0; i < n; ++i) {
        auto* child = static_cast<WatchedChild*>(events[i].data.ptr);
        siginfo_t info{};
        int rc;
        do {
          rc = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child->pidfd), &info,
                      WEXITED);
        } while (rc != 0 && errno == EINTR);
        // ECHILD: someone else reaped it (SIGCHLD ignored); its code is lost.
        const DWORD exitCode = rc == 0 ? ExitCodeOf(info) : 0;
        epoll_ctl(epoll, EPOLL_CTL_DEL, child->pidfd, nullptr);
        close(child->pidfd);
        child->process->Exited(exitCode);
        child->process->Release();
        delete child;
      }
    }
  }

  // Where pidfds are missing: one thread per child, blocked in waitpid.
  static bool WatchWithThread(ProcessObject* process) {
    return StartQuietThread(
        [](void* raw) -> void* {
          auto* child = static_cast<ProcessObject*>(raw);
          int status = 0;
          pid_t rc;
          do {
            rc = waitpid(static_cast<pid_t>(child->Pid()), &status, 0);
          } while (rc < 0 && errno == EINTR);
          child->Exited(rc < 0 ? 0 : ExitCodeOfStatus(status));
          child->Release();
          return nullptr;
        },
        process);
  }

  static void ForkPrepare() { Instance().lock_.lock(); }
  static void ForkParent() { Instance().lock_.unlock(); }
  // The forked child has no watcher thread and none of the parent's children.
  static void ForkChild() {
    ChildWatcher& self = Instance();
    if (self.epoll_ >= 0) close(self.epoll_);
    self.epoll_ = -1;
    self.lock_.unlock();
  }

  std::mutex lock_;
  int epoll_ = -1;
};

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  std::string absolute(cwd);
  absolute.push_back('/');
  absolute.append(path);
  return absolute;
}

DWORD CheckExecutable(const std::string& path) {
  struct stat info{};
  if (stat(path.c_str(), &info) != 0) {
    const int error = errno;
    // As on Windows: a missing folder is a missing path, not a missing file.
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    if (error == ENOENT && !folder.empty() && stat(folder.c_str(), &info) != 0) {
      return ERROR_PATH_NOT_FOUND;
    }
    return Win32ErrorFromErrno(error);
  }
  if (!S_ISREG(info.st_mode)) return ERROR_ACCESS_DENIED;
  if (access(path.c_str(), X_OK) != 0) return Win32ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

DWORD ResolveProgram(const std::string& name, std::string& resolved) {
  if (name.empty()) return ERROR_FILE_NOT_FOUND;
  if (name.find('/') != std::string::npos) {
    resolved = Absolute(name);
    return CheckExecutable(resolved);
  }
  const char* searchPath = getenv("PATH");
  const std::string directories = searchPath != nullptr ? searchPath : kDefaultSearchPath;
  DWORD firstError = ERROR_FILE_NOT_FOUND;
  size_t start = 0;
  for (;;) {
    const size_t end = directories.find(':', start);
    const size_t length = (end == std::string::npos ? directories.size() : end) - start;
    // Only absolute folders: an empty or relative entry would search the
    // current folder, which a bare name never reaches.
    if (length != 0 && directories[start] == '/') {
      std::string candidate = directories.substr(start, length);
      candidate.push_back('/');
      candidate.append(name);
      struct stat info{};
      // A folder the caller cannot search (or that is not there) holds
      // nothing it could start: the search goes on, as on Windows.
      if (stat(candidate.c_str(), &info) == 0) {
        const DWORD error = CheckExecutable(candidate);
        if (error == ERROR_SUCCESS) {
          resolved = candidate;
          return ERROR_SUCCESS;
        }
        if (firstError == ERROR_FILE_NOT_FOUND) firstError = error;
      }
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return firstError;
}

// The "NAME=value" texts of an environment block, or false for a block
// without its terminator within kMaxEnvironmentBlockUnits.
template <typename Char>
bool ParseEnvironment(const Char* block, std::vector<std::string>& out) {
  size_t used = 0;
  while (block[0] != 0) {
    size_t length = 0;
    while (block[length] != 0) {
      if (++used > kMaxEnvironmentBlockUnits) return false;
      ++length;
    }
    if constexpr (sizeof(Char) == 2) {
      out.push_back(Win32Text::ToUtf8(reinterpret_cast<const WCHAR*>(block), length));
    } else {
      out.emplace_back(reinterpret_cast<const char*>(block), length);
    }
    block += length + 1;
    if (++used > kMaxEnvironmentBlockUnits) return false;
  }
  return true;
}

std::vector<char*> PointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSettings {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnSettings() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
};

ObjectRef<ProcessObject> LookUpProcess(HANDLE handle) {
  return LookUpHandleOf<ProcessObject>(handle, ObjectKind::kProcess);
}

BOOL StartProcess(LPCWSTR applicationName, LPWSTR commandLine, DWORD creationFlags,
                  LPVOID environment, LPCWSTR currentDirectory,
                  LPPROCESS_INFORMATION processInformation) {
  if (processInformation == nullptr || (applicationName == nullptr && commandLine == nullptr)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (creationFlags & CREATE_SUSPENDED) return Fail(ERROR_NOT_SUPPORTED);

  std::vector<std::string> arguments;
  if (commandLine != nullptr) arguments = SplitCommandLine(commandLine);
  const std::string programName =
      applicationName != nullptr ? Win32Text::ToUtf8(applicationName)
                                 : (arguments.empty() ? std::string() : arguments[0]);
  if (arguments.empty()) {
    if (applicationName == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    arguments.push_back(programName);
  }
  std::string program;
  const DWORD resolveError = ResolveProgram(programName, program);
  if (resolveError != ERROR_SUCCESS) return Fail(resolveError);

  SpawnSettings settings;
  if (currentDirectory != nullptr && currentDirectory[0] != 0) {
    const std::string directory = Win32Text::ToUtf8(currentDirectory);
    struct stat info{};
    if (stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      return Fail(ERROR_DIRECTORY);
    }
    if (posix_spawn_file_actions_addchdir_np(&settings.actions, directory.c_str()) != 0) {
      return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
  }

  std::vector<std::string> environmentTexts;
  std::vector<char*> environmentPointers;
  char** envp = environ;
  if (environment != nullptr) {
    const bool parsed =
        (creationFlags & CREATE_UNICODE_ENVIRONMENT)
            ? ParseEnvironment(static_cast<const char16_t*>(environment), environmentTexts)
            : ParseEnvironment(static_cast<const char*>(environment), environmentTexts);
    if (!parsed) return Fail(ERROR_INVALID_PARAMETER);
    environmentPointers = PointersTo(environmentTexts);
    envp = environmentPointers.data();
  }

  // The child starts with no signal blocked and every disposition at its
  // default, whatever this process has set up.
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&settings.attributes, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&settings.attributes, &signals);
  posix_spawnattr_setflags(&settings.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv = PointersTo(arguments);
  pid_t pid = 0;
  // glibc reaps the child itself when the exec fails.
  const int rc = posix_spawn(&pid, program.c_str(), &settings.actions, &settings.attributes,
                             argv.data(), envp);
  if (rc != 0) return Fail(Win32ErrorFromErrno(rc));

  auto* process = new (std::nothrow) ProcessObject(pid);
  if (process == nullptr) {
    // Nothing can stand for the child: stop and reap it.
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  process->AddRef();  // the watcher's
  if (!ChildWatcher::Instance().Watch(process)) {
    process->Release();
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    process->Release();
    return Fail(ERROR_NO_SYSTEM_RESOURCES);
  }
  HANDLE processHandle = InsertHandle(ObjectRef<KernelObject>::Share(process));
  HANDLE threadHandle =
      processHandle != nullptr ? InsertHandle(ObjectRef<KernelObject>::Share(process)) : nullptr;
  process->Release();
  if (threadHandle == nullptr) {
    // The watcher still reaps the child it was given.
    if (processHandle != nullptr) RemoveHandle(processHandle);
    kill(pid, SIGKILL);
    return Fail(ERROR_NO_SYSTEM_RESOURCES);
  }
  processInformation->hProcess = processHandle;
  processInformation->hThread = threadHandle;
  processInformation->dwProcessId = static_cast<DWORD>(pid);
  processInformation->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

}  // namespace

DWORD ProcessIdOf(KernelObject* process) { return static_cast<ProcessObject*>(process)->Pid(); }

DWORD ProcessExitCodeOf(KernelObject* process) {
  return static_cast<ProcessObject*>(process)->ExitCode();
}

}  // namespace Win32Kernel

using namespace Win32Kernel;

WIN32_API BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine,
                              LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
                              DWORD creationFlags, LPVOID environment,
                              LPCWSTR currentDirectory, LPSTARTUPINFOW,
                              LPPROCESS_INFORMATION processInformation) {
  return NoThrow<BOOL>(FALSE, [&] {
    return StartProcess(applicationName, commandLine, creationFlags, environment,
                        currentDirectory, processInformation);
  });
}

WIN32_API BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
  if (exitCode == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (process == WIN32_CURRENT_PROCESS_PSEUDO_HANDLE) {
    *exitCode = STILL_ACTIVE;
    return TRUE;
  }
  ObjectRef<ProcessObject> object = LookUpProcess(process);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  *exitCode = object->ExitCode();
  return TRUE;
}

WIN32_API DWORD GetProcessId(HANDLE process) {
  if (process == WIN32_CURRENT_PROCESS_PSEUDO_HANDLE) return GetCurrentProcessId();
  ObjectRef<ProcessObject> object = LookUpProcess(process);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return object->Pid();
}

WIN32_API HANDLE GetCurrentProcess() { return WIN32_CURRENT_PROCESS_PSEUDO_HANDLE; }

WIN32_API DWORD FindProgramA(LPCSTR name, LPSTR buffer, DWORD size) {
  if (name == nullptr || (buffer == nullptr && size != 0)) return ERROR_INVALID_PARAMETER;
  return NoThrow<DWORD>(ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
    std::string program;
    const DWORD error = ResolveProgram(name, program);
    if (error != ERROR_SUCCESS) return error;
    if (program.size() >= size) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(buffer, program.c_str(), program.size() + 1);
    return ERROR_SUCCESS;
  });
}

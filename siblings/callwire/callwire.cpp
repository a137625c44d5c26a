// The client and server halves of callwire. See callwire.h for the wire
// and callwire_frame.h for the place of the sockets.
#include "siblings/callwire/callwire.h"

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "siblings/callwire/callwire_frame.h"
#include "win32/rpc.h"
#include "win32/valgrind_annotations.h"

namespace {

using Callwire::FrameResult;

// How often a caller that would lead looks again for a token held a
// moment by the connection's thread.
constexpr uint32_t kLeadSpins = 2000;

// The key frame carries one u32.
constexpr uint32_t kKeyFrameSize = 4;
constexpr int kListenBacklog = 16;

bool PeerIsUs(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return size == sizeof peer && peer.uid == ::geteuid();
}

bool Address(const std::string& path, sockaddr_un* address) {
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

std::atomic<uint32_t> keyWaitMs{0};

bool SetReceiveLimit(int fd, uint32_t milliseconds) {
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(milliseconds / 1000);
  limit.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
}

// The reading side of one client connection, shared by the thread of
// RPCClientConnect and the callers that lead. Whoever holds the token reads
// (whole frames only) and owns the source; the token goes back only with
// nothing buffered, so the connection's thread, which sleeps in poll
// without the token, sees every byte that is still to be read. Nobody
// sleeps for the token: its holders never wait at a frame's start but the
// leader, who waits for bytes the connection's thread would only see too.
struct ClientReader {
  ClientReader(int socket, CallwireReceiveCallback callback) noexcept
      : fd(socket), receive(callback), source(socket) {
    KESTHUB_ATOMIC_WORD(&token);
    KESTHUB_ATOMIC_WORD(&broken);
  }
  // kHeld for the connection's thread, kLed for a caller.
  bool TryTake(uint32_t holder = kHeld) noexcept {
    uint32_t free = kFree;
    if (!token.compare_exchange_strong(free, holder, std::memory_order_acquire)) return false;
    KESTHUB_HAPPENS_AFTER(&token);
    return true;
  }
  void Give() noexcept {
    KESTHUB_HAPPENS_BEFORE(&token);
    token.store(kFree, std::memory_order_release);
  }
  // Reads one frame and hands it on; false when the stream has ended or
  // broke (a leader then shuts the socket down, so the connection's thread
  // sees the end however far it got).
  Callwire::FrameResult ReadOne(uint8_t** bytes, uint32_t* size) {
    const Callwire::FrameResult result = Callwire::ReadFrame(source, bytes, size);
    if (result != Callwire::FrameResult::kFrame) broken.store(true, std::memory_order_relaxed);
    return result;
  }

  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kHeld = 1;
  static constexpr uint32_t kLed = 2;
  // Between two looks at a socket whose bytes a leader is taking.
  static constexpr uint32_t kPollSpins = 200;
  static constexpr uint32_t kPollMissesBeforeYield = 64;

  const int fd;
  uint32_t key = 0;
  const CallwireReceiveCallback receive;
  Callwire::SocketSource source;  // the token holder's
  std::atomic<uint32_t> token{kHeld};
  std::atomic<bool> broken{false};
};

// Serves one made connection of the client half until it ends.
uint32_t ServeClient(int fd, const CallwireCallbacks& callbacks, Win32Rpc::Binding& binding) {
  auto reader = std::make_shared<ClientReader>(fd, callbacks.receive);
  Callwire::SocketSource& source = reader->source;
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  // Only the key is waited for with a limit; packets may be far apart.
  const uint32_t wait = keyWaitMs.load();
  if (!SetReceiveLimit(fd, wait != 0 ? wait : CALLWIRE_KEY_WAIT_MS)) return CALLWIRE_NOT_CONNECTED;
  const FrameResult keyFrame = Callwire::ReadFrame(source, &bytes, &size);
  if (keyFrame != FrameResult::kFrame || !SetReceiveLimit(fd, 0)) {
    std::free(bytes);
    return CALLWIRE_NOT_CONNECTED;
  }
  if (size != kKeyFrameSize) {
    std::free(bytes);
    return CALLWIRE_NOT_CONNECTED;
  }
  uint32_t key = 0;
  std::memcpy(&key, bytes, sizeof key);
  std::free(bytes);
  reader->key = key;
  // Callers may lead from here on; the token is this thread's until it
  // first sleeps.
  binding.SetReader(reader);
  struct Forget {
    Win32Rpc::Binding& binding;
    ~Forget() { binding.SetReader(nullptr); }
  } forget{binding};
  if (callbacks.context != nullptr) callbacks.context(key);
  for (;;) {
    // Holding the token: read what is there without waiting at a frame's
    // start, then let go and sleep until the socket has more.
    while (!reader->broken.load(std::memory_order_relaxed) && source.ReadyNow()) {
      if (reader->ReadOne(&bytes, &size) != FrameResult::kFrame) break;
      if (callbacks.receive == nullptr) {
        std::free(bytes);
        continue;
      }
      callbacks.receive(key, size, bytes);
    }
    if (reader->broken.load(std::memory_order_relaxed)) {
      reader->Give();
      return 0;
    }
    reader->Give();
    // Sleeps until the socket has bytes, then takes the token unless a
    // caller leads: the leader reads those bytes itself (the next poll
    // sleeps again), or gives the token back in a moment.
    for (uint32_t misses = 0;; ++misses) {
      pollfd ready{fd, POLLIN, 0};
      while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
      }
      if (reader->TryTake()) break;
      for (uint32_t spins = 0; spins < ClientReader::kPollSpins; ++spins) __builtin_ia32_pause();
      if (misses > ClientReader::kPollMissesBeforeYield) sched_yield();
    }
  }
}

// The binding of a handle, kept per thread for the handle it used last:
// a thread that calls on one connection again and again takes no
// process-wide lock. Handles are never reused; a cancelled binding (freed,
// perhaps) is looked up again, so a freed handle stays unknown.
// The reference stays valid until the thread's next call of it.
const std::shared_ptr<Win32Rpc::Binding>& ThreadBinding(CallwireBinding handle) {
  thread_local CallwireBinding lastHandle = nullptr;
  thread_local std::shared_ptr<Win32Rpc::Binding> last;
  if (handle != nullptr && handle == lastHandle && last && !last->Cancelled()) return last;
  last = Win32Rpc::FindBinding(handle);
  lastHandle = last ? handle : nullptr;
  return last;
}

}  // namespace

uint32_t RPCClientInit(void) { return 0; }

void RPCClientSetKeyWait(uint32_t milliseconds) { keyWaitMs.store(milliseconds); }

uint32_t RPCClientConnect(CallwireBinding handle, const CallwireCallbacks* callbacks) {
  if (callbacks == nullptr) return CALLWIRE_BAD_BINDING;
  std::shared_ptr<Win32Rpc::Binding> binding = Win32Rpc::FindBinding(handle);
  if (!binding) return CALLWIRE_BAD_BINDING;
  sockaddr_un address{};
  try {
    if (!Address(Callwire::SocketPath(binding->Endpoint()), &address)) return CALLWIRE_REFUSED;
  } catch (...) {
    return CALLWIRE_NOT_CONNECTED;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return CALLWIRE_NOT_CONNECTED;
  if (!binding->Attach(fd)) {
    ::close(fd);
    return CALLWIRE_NOT_CONNECTED;
  }
  uint32_t result = CALLWIRE_NOT_CONNECTED;
  int made = -1;
  do {
    made = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (made != 0 && errno == EINTR);
  if (made == 0) {
    // A socket in our own folder is still checked: its server must be us.
    result = PeerIsUs(fd) ? ServeClient(fd, *callbacks, *binding) : CALLWIRE_REFUSED;
  }
  {
    // Under the write lock, so that no send writes to a closed or reused
    // descriptor.
    std::lock_guard<std::mutex> hold(binding->WriteLock());
    binding->Detach();
    ::close(fd);
  }
  return result;
}

uint32_t RPCClientSend(CallwireBinding handle, uint32_t, uint32_t size, const void* bytes) {
  const std::shared_ptr<Win32Rpc::Binding>& binding = ThreadBinding(handle);
  if (!binding) return CALLWIRE_BAD_BINDING;
  std::lock_guard<std::mutex> hold(binding->WriteLock());
  const int fd = binding->Socket();
  if (fd < 0) return CALLWIRE_NOT_CONNECTED;
  return Callwire::WriteFrame(fd, bytes, size) ? 0 : CALLWIRE_NOT_CONNECTED;
}

uint32_t RPCClientLead(CallwireBinding handle, CallwireLeadDone done, CallwireLeadReceive receive,
                       void* context) {
  if (done == nullptr || receive == nullptr) return CALLWIRE_BUSY;
  const std::shared_ptr<Win32Rpc::Binding>& binding = ThreadBinding(handle);
  if (!binding) return CALLWIRE_BUSY;
  std::shared_ptr<ClientReader> reader = std::static_pointer_cast<ClientReader>(binding->Reader());
  if (!reader) return CALLWIRE_BUSY;
  // The connection's thread holds the token only while it reads what is
  // there (often just finding the socket empty after the last answer): a
  // short look again usually gets it.
  // Another caller leading holds it for a whole round trip: no looking
  // again then.
  bool taken = reader->TryTake(ClientReader::kLed);
  for (uint32_t spins = 0; !taken && spins < kLeadSpins && done(context) == 0; ++spins) {
    const uint32_t holder = reader->token.load(std::memory_order_relaxed);
    if (holder == ClientReader::kLed) break;
    __builtin_ia32_pause();
    taken = holder == ClientReader::kFree && reader->TryTake(ClientReader::kLed);
  }
  if (!taken) return CALLWIRE_BUSY;
  if (reader->broken.load(std::memory_order_relaxed) || done(context) != 0) {
    reader->Give();
    return CALLWIRE_BUSY;
  }
  uint32_t result = 0;
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  bool stop = false;
  do {
    if (reader->ReadOne(&bytes, &size) != FrameResult::kFrame) {
      result = CALLWIRE_NOT_CONNECTED;
      break;
    }
    stop = receive(context, size, bytes) != 0;
  } while (!stop && done(context) == 0);
  // What one receive brought beyond the answer is handed on before the
  // token goes back: the connection's thread cannot see it in the socket.
  while (result == 0 && reader->source.Buffered()) {
    if (reader->ReadOne(&bytes, &size) != FrameResult::kFrame) {
      result = CALLWIRE_NOT_CONNECTED;
      break;
    }
    receive(context, size, bytes);
  }
  if (result != 0) ::shutdown(reader->fd, SHUT_RDWR);
  reader->Give();
  return result;
}

void RPCClientCancel(CallwireBinding handle) {
  std::shared_ptr<Win32Rpc::Binding> binding = Win32Rpc::FindBinding(handle);
  if (binding) binding->Cancel();
}

void RPCFree(void* bytes) { std::free(bytes); }

namespace {

// One client connection of a server. Its descriptor is closed under the
// write lock, so that a send never writes to a reused descriptor.
struct Peer {
  int fd;
  std::mutex write;
  bool open = true;  // under write
  // The reader waits here until the acceptor has told the server's owner
  // about the connection: no packet is reported before its connection.
  std::mutex gate;
  std::condition_variable opened;
  bool started = false;  // under gate
};

// A listening endpoint with its accept thread and one reader per peer.
// Owned by the server table until CallwireServerClose.
class Server {
 public:
  Server(int fd, std::string path, CallwireServerCallbacks callbacks, void* context)
      : fd_(fd), path_(std::move(path)), callbacks_(callbacks), context_(context) {}

  void Start() { acceptor_ = std::thread([this] { Accept(); }); }

  uint32_t Send(uint32_t key, uint32_t size, const void* bytes) {
    std::shared_ptr<Peer> peer = Find(key);
    if (!peer) return CALLWIRE_NOT_CONNECTED;
    std::lock_guard<std::mutex> hold(peer->write);
    if (!peer->open) return CALLWIRE_NOT_CONNECTED;
    return Callwire::WriteFrame(peer->fd, bytes, size) ? 0 : CALLWIRE_NOT_CONNECTED;
  }

  void Drop(uint32_t key) {
    std::shared_ptr<Peer> peer = Find(key);
    if (!peer) return;
    std::lock_guard<std::mutex> hold(peer->write);
    if (peer->open) ::shutdown(peer->fd, SHUT_RDWR);
  }

  void Close() {
    std::vector<std::thread> readers;
    {
      std::lock_guard<std::mutex> hold(lock_);
      closing_ = true;
    }
    ::shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (auto& entry : peers_) {
        std::lock_guard<std::mutex> write(entry.second->write);
        if (entry.second->open) ::shutdown(entry.second->fd, SHUT_RDWR);
      }
      for (auto& entry : readers_) readers.push_back(std::move(entry.second));
      readers_.clear();
      for (std::thread& done : finished_) readers.push_back(std::move(done));
      finished_.clear();
    }
    for (std::thread& reader : readers) reader.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  std::shared_ptr<Peer> Find(uint32_t key) {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = peers_.find(key);
    return found == peers_.end() ? nullptr : found->second;
  }

  void Accept() {
    for (;;) {
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down by Close
      }
      if (!PeerIsUs(fd)) {
        ::close(fd);  // another user: dropped before it learns a key
        continue;
      }
      Reap();
      std::shared_ptr<Peer> peer;
      uint32_t key = 0;
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (closing_) {
          ::close(fd);
          return;
        }
        try {
          peer = std::make_shared<Peer>();
          peer->fd = fd;
          // After a wrap, past the keys still in use.
          while (readers_.count(nextKey_) != 0 || peers_.count(nextKey_) != 0) {
            if (++nextKey_ == 0) nextKey_ = 1;
          }
          key = nextKey_;
          // The reader is made before anyone hears of the connection: a
          // process out of threads refuses this one client, nothing more.
          readers_.emplace(key, std::thread([this, peer, key] { Read(peer, key); }));
        } catch (...) {
          ::close(fd);
          continue;
        }
        if (++nextKey_ == 0) nextKey_ = 1;
        peers_.emplace(key, peer);
      }
      const bool give = callbacks_.accepted == nullptr || callbacks_.accepted(context_, key) != 0;
      if (give) {
        std::lock_guard<std::mutex> hold(peer->write);
        Callwire::WriteFrame(fd, &key, sizeof key);
      }
      std::lock_guard<std::mutex> hold(peer->gate);
      peer->started = true;
      peer->opened.notify_one();
    }
  }

  // Joins the readers that have ended; they only return once listed.
  void Reap() {
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> hold(lock_);
      done.swap(finished_);
    }
    for (std::thread& reader : done) reader.join();
  }

  void Read(const std::shared_ptr<Peer>& peer, uint32_t key) {
    {
      std::unique_lock<std::mutex> hold(peer->gate);
      peer->opened.wait(hold, [&] { return peer->started; });
    }
    Callwire::SocketSource source(peer->fd);
    for (;;) {
      uint8_t* bytes = nullptr;
      uint32_t size = 0;
      if (Callwire::ReadFrame(source, &bytes, &size) != FrameResult::kFrame) break;
      if (callbacks_.receive != nullptr) callbacks_.receive(context_, key, size, bytes);
      std::free(bytes);
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      peers_.erase(key);
    }
    {
      std::lock_guard<std::mutex> hold(peer->write);
      peer->open = false;
      ::close(peer->fd);
    }
    if (callbacks_.closed != nullptr) callbacks_.closed(context_, key);
    // Last: the acceptor or Close joins this thread once it is listed.
    std::lock_guard<std::mutex> hold(lock_);
    auto self = readers_.find(key);
    if (self != readers_.end()) {
      finished_.push_back(std::move(self->second));
      readers_.erase(self);
    }
  }

  const int fd_;
  const std::string path_;
  const CallwireServerCallbacks callbacks_;
  void* const context_;
  std::thread acceptor_;
  std::mutex lock_;
  std::map<uint32_t, std::shared_ptr<Peer>> peers_;  // under lock_
  std::map<uint32_t, std::thread> readers_;          // running readers by key; under lock_
  std::vector<std::thread> finished_;                // ended readers to join; under lock_
  uint32_t nextKey_ = 1;                             // under lock_
  bool closing_ = false;                             // under lock_
};

struct ServerTable {
  std::mutex lock;
  std::map<uint32_t, std::shared_ptr<Server>> servers;
  uint32_t next = 1;
};

ServerTable& Servers() {
  static ServerTable* table = new ServerTable();  // lives until exit
  return *table;
}

std::shared_ptr<Server> FindServer(uint32_t handle) {
  ServerTable& table = Servers();
  std::lock_guard<std::mutex> hold(table.lock);
  auto found = table.servers.find(handle);
  return found == table.servers.end() ? nullptr : found->second;
}

// Removes a socket left by a server of this user that has gone: one that
// refuses a connect. A live server's socket (it accepts, or its backlog is
// full) and anything else at the path stay and make the listen fail.
void RemoveStaleSocket(const std::string& path, const sockaddr_un& address) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return;
  if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid()) return;
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return;
  int made = -1;
  do {
    made = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (made != 0 && errno == EINTR);
  const bool dead = made != 0 && errno == ECONNREFUSED;
  ::close(probe);
  if (dead) ::unlink(path.c_str());
}

}  // namespace

uint32_t CallwireServerListen(const char* endpoint, const CallwireServerCallbacks* callbacks,
                              void* context) {
  if (endpoint == nullptr || callbacks == nullptr) return 0;
  try {
    const std::string path = Callwire::SocketPath(endpoint);
    sockaddr_un address{};
    if (!Address(path, &address)) return 0;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    RemoveStaleSocket(path, address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, kListenBacklog) != 0) {
      ::close(fd);
      return 0;
    }
    auto server = std::make_shared<Server>(fd, path, *callbacks, context);
    server->Start();
    ServerTable& table = Servers();
    std::lock_guard<std::mutex> hold(table.lock);
    const uint32_t handle = table.next++;
    table.servers.emplace(handle, std::move(server));
    return handle;
  } catch (...) {
    return 0;
  }
}

uint32_t CallwireServerSend(uint32_t handle, uint32_t key, uint32_t size, const void* bytes) {
  std::shared_ptr<Server> server = FindServer(handle);
  return server ? server->Send(key, size, bytes) : CALLWIRE_BAD_BINDING;
}

void CallwireServerDrop(uint32_t handle, uint32_t key) {
  std::shared_ptr<Server> server = FindServer(handle);
  if (server) server->Drop(key);
}

void CallwireServerClose(uint32_t handle) {
  std::shared_ptr<Server> server;
  {
    ServerTable& table = Servers();
    std::lock_guard<std::mutex> hold(table.lock);
    auto found = table.servers.find(handle);
    if (found == table.servers.end()) return;
    server = std::move(found->second);
    table.servers.erase(found);
  }
  server->Close();
}

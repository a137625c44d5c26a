/*
 * Exercises the listener with real loopback connections and, where no dispatcher thread is wanted,
 * with socket pairs handed straight to OnAccepted. RecordingListener keeps the socket it is given
 * and signals a condition variable, because OnConnected runs on the dispatcher's thread while the
 * test waits on its own. The tests then check that the port is closed, that the thread has ended
 * or that a surplus handle is gone.
 */
#include "network/listen_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/error.h"

namespace Processor::Network {
namespace {

SocketAddress Loopback() { return ResolveHost("127.0.0.1", 0); }

// Records the connection it gets; may destroy itself from OnConnected.
class RecordingListener : public ListenSocket {
 public:
  explicit RecordingListener(bool deleteOnConnect = false) : deleteOnConnect_(deleteOnConnect) {}
  // The base destructor stops listening as well, but by then the members OnConnected uses would be
  // destroyed, so the thread has to be ended here.
  ~RecordingListener() override { StopListening(); }

  void OnConnected(const ResultRef<TcpSocketObject>& socket) noexcept override {
    bool deleteMe;
    {
      std::lock_guard guard(lock_);
      socket_ = socket;
      connected_ = true;
      // Read under the lock, since once it is released a woken test may destroy the listener.
      deleteMe = deleteOnConnect_;
      changed_.notify_all();
    }
    // The guard's scope has ended by now; deleting inside it would destroy a mutex that is still
    // locked.
    if (deleteMe) delete this;
  }
  bool WaitConnected() {
    std::unique_lock guard(lock_);
    // The predicate covers a connection that came before the wait began, whose notification would
    // otherwise be missed.
    return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return connected_; });
  }
  void Accept(int handle) { OnAccepted(handle); }
  ResultRef<TcpSocketObject> socket_;

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool connected_ = false;
  const bool deleteOnConnect_;
};

int ConnectLoopback(uint16_t port) {
  SocketAddress a = Loopback();
  a.SetPort(port);
  return ConnectTo(a.storage, a.length);
}

// Polls for up to 500 x 10 ms, about 5 seconds. The wait is needed because OnConnected and
// OnTimedOut signal the test while the dispatcher's thread is still inside the handler.
bool ThreadEnds(const std::function<bool()>& running) {
  for (int i = 0; i < 500 && running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !running();
}

TEST(ListenSocketTest, PortZeroReportsItsPortAndTakesOneClient) {
  // On the heap, as the others: DRD takes a stack mutex at a reused
  // address for one initialised twice.
  auto listener = std::make_unique<RecordingListener>();
  SocketAddress address = Loopback();
  listener->Listen(address);
  ASSERT_NE(address.Port(), 0);
  EXPECT_TRUE(listener->DispatcherRunning());
  const int first = ConnectLoopback(address.Port());
  ASSERT_GE(first, 0);
  ASSERT_TRUE(listener->WaitConnected());
  ASSERT_TRUE(listener->socket_);
  EXPECT_TRUE(listener->socket_->Socket().Send("hi", 2));
  char got[2];
  EXPECT_EQ(recv(first, got, 2, MSG_WAITALL), 2);
  EXPECT_TRUE(ThreadEnds([&] { return listener->DispatcherRunning(); }));
  // Certain to be refused by now, as OnAccepted closes the listening socket before it calls
  // OnConnected.
  EXPECT_EQ(ConnectLoopback(address.Port()), -1) << "the listening socket is closed";
  close(first);
}

TEST(ListenSocketTest, DestroyingItUnconnectedReturns) {
  auto listener = std::make_unique<RecordingListener>();
  SocketAddress address = Loopback();
  listener->Listen(address);
  EXPECT_TRUE(listener->DispatcherRunning());
  listener.reset();
  EXPECT_EQ(ConnectLoopback(address.Port()), -1);
}

TEST(ListenSocketTest, DestroyingItFromOnConnectedReturns) {
  // A raw pointer, because the listener deletes itself; the test must not touch it once a client
  // has connected.
  auto* listener = new RecordingListener(true);
  SocketAddress address = Loopback();
  listener->Listen(address);
  const int client = ConnectLoopback(address.Port());
  ASSERT_GE(client, 0);
  // The listener is gone once the connection is handed on; its socket
  // object went with it, so the client sees the end.
  char byte;
  EXPECT_EQ(recv(client, &byte, 1, 0), 0);
  close(client);
}

TEST(ListenSocketTest, AConnectionAfterTheFirstIsClosed) {
  auto listener = std::make_unique<RecordingListener>();
  int first[2], second[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, first), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, second), 0);
  listener->Accept(first[0]);
  // Each accepted end now belongs to the listener, so the test closes only the other ends. This
  // second one is refused because the first moved acceptCount_ from -1 to 0.
  listener->Accept(second[0]);
  EXPECT_EQ(listener->socket_->Socket().Handle(), first[0]);
  EXPECT_EQ(fcntl(second[0], F_GETFD), -1) << "closed at once";
  close(first[1]);
  close(second[1]);
}

TEST(ListenSocketTest, ABindThatFailsNamesTheAddress) {
  auto holder = std::make_unique<RecordingListener>();
  SocketAddress address = Loopback();
  holder->Listen(address);
  auto other = std::make_unique<RecordingListener>();
  SocketAddress same = address;
  try {
    // SO_REUSEADDR does not let a second socket listen on a listening port.
    other->Listen(same);
    FAIL() << "bound twice";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), kErrorBindFailed);
  }
}

TEST(ListenSocketTest, TheDeadlineStopsListening) {
  // Has a lock of its own, as the one in RecordingListener is private.
  struct TimingOut : RecordingListener {
    void OnTimedOut() noexcept override {
      std::lock_guard guard(lock);
      timedOut = true;
      changed.notify_all();
    }
    std::mutex lock;
    std::condition_variable changed;
    bool timedOut = false;
  };
  auto listener = std::make_unique<TimingOut>();
  SocketAddress address = Loopback();
  listener->Listen(address);
  // Armed after Listen, so the thread may already be in a poll without a timeout; the arming wakes
  // it to work out a new one.
  listener->ArmDeadline(50);
  {
    std::unique_lock guard(listener->lock);
    ASSERT_TRUE(listener->changed.wait_for(guard, std::chrono::seconds(10),
                                           [&] { return listener->timedOut; }));
  }
  // Also keeps the teardown in order: TimingOut's lock and condition variable are destroyed before
  // the base destructor stops the thread, so the handler must have returned.
  EXPECT_TRUE(ThreadEnds([&] { return listener->DispatcherRunning(); }));
  EXPECT_EQ(ConnectLoopback(address.Port()), -1);
}

}  // namespace
}  // namespace Processor::Network

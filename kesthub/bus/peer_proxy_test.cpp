/*
 * Calls a peer proxy through its handler table and checks what arrives at a recording table that
 * plays the far side. The fixture makes a loopback connection, a handler on its near end and a
 * proxy over the handler's peer table, then connects the recording entries. Whatever reaches them
 * lands in one global log, which SetUp empties before each test.
 */
#include "bus/peer_proxy.h"

#include <gtest/gtest.h>

#include <vector>

#include "boundary/error_block.h"
#include "bus/interprocess_server.h"
#include "bus/loopback_connection.h"
#include "bus/peer_handler.h"
#include "bus/peer_test_support.h"
#include "boundary/tagged_block_writer.h"

namespace {

using Processor::ResultRef;
using Bytes = std::vector<uint8_t>;

// The other side's table for the object: records what reaches it.
struct ForeignLog {
  std::vector<std::pair<int, Bytes>> calls;
};
ForeignLog g_foreign;

template <int N>
void Record(const KestrumTaggedBlock* request, KestrumTaggedBlock**) {
  const auto* b = reinterpret_cast<const uint8_t*>(request);
  // The bytes are copied because the request is often a temporary that ends with the calling
  // statement.
  g_foreign.calls.emplace_back(N, Bytes(b, b + request->size));
}

Bytes RequestFor(uint32_t code, uint32_t id) {
  TaggedBlockWriter w(code);
  w.AddObjectRef(id, 0);
  return {w.Data(), w.Data() + w.Size()};
}
const KestrumTaggedBlock* AsBlock(const Bytes& b) {
  return reinterpret_cast<const KestrumTaggedBlock*>(b.data());
}
// Frees the reply, so the caller must null its pointer before passing it to another entry. Answers
// 0 when the reply is no error.
uint32_t ErrorOf(KestrumTaggedBlock* reply) {
  uint32_t code = 0;
  try {
    ThrowIfErrorReply(reply);
  } catch (const Common::Error& e) {
    code = e.Code();
  }
  KestrumFree(reply);
  return code;
}

class PeerProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_foreign = ForeignLog();
    auto ends = LoopbackConnection::MakePair();
    near_ = ends.first;
    handler_ = PeerHandler::Create(near_.get());
    handler_->SetUp();
    local_ = ResultRef<peer_test::Owner>::Adopt(new peer_test::Owner(DefaultHandlerTable()));
    proxy_ = PeerProxy::Create(local_.get(), &handler_->Table(), handler_.get());
    HandlerTable foreign = DefaultHandlerTable();
    foreign.queryInterface = &Record<3>;
    foreign.invoke = &Record<8>;
    foreign.forwardRelease = &Record<4>;
    proxy_->Connect(foreign);
  }
  void TearDown() override {
    // Create made the proxy hold itself, and Detach is what drops that reference. After a test
    // that detached already, this second call finds it empty.
    proxy_->Detach();
    handler_->Disconnect();
  }
  // Declared first and so destroyed last: the registry outlives the handler and the proxy.
  ResultRef<ObjectRegistry> registry_ = ObjectRegistry::Instance();
  ResultRef<LoopbackConnection> near_;
  ResultRef<PeerHandler> handler_;
  ResultRef<peer_test::Owner> local_;
  ResultRef<PeerProxy> proxy_;
};

// Requests through the proxy reach the other side's table with the
// target translated to the other side's id; references are counted in
// the connection's table and the last release reaches the other side.
TEST_F(PeerProxyTest, ForwardsThroughThePeerBinding) {
  const HandlerTable* table = proxy_->GetHandlerTable();
  EXPECT_EQ(proxy_->GetContext(), 1u);
  const uint32_t handle = handler_->Table().Export(0x321, handler_.get()) & KESTRUM_OBJECT_ID_KEY_MASK;

  KestrumTaggedBlock* reply = nullptr;
  table->invoke(AsBlock(RequestFor(KESTRUM_REQUEST_INVOKE, handle)), &reply);
  ASSERT_EQ(g_foreign.calls.size(), 1u);
  EXPECT_EQ(g_foreign.calls[0].first, 8);
  uint32_t target;
  // Byte 20 is the id word of the request's single reference, rewritten in place before entry 8
  // was called.
  std::memcpy(&target, g_foreign.calls[0].second.data() + 20, 4);
  EXPECT_EQ(target & KESTRUM_OBJECT_ID_KEY_MASK, 0x321u);

  EXPECT_TRUE(table->addReference(AsBlock(RequestFor(KESTRUM_REQUEST_ADD_REFERENCE, handle)), &reply));
  // Two peer references now: the first release keeps the handle.
  const Bytes release = RequestFor(KESTRUM_REQUEST_RELEASE_REFERENCE, handle);
  EXPECT_FALSE(table->releaseReference(AsBlock(release), &reply));
  EXPECT_EQ(g_foreign.calls.size(), 1u);
  // The release above took the count from two to one and sent nothing. This one takes it to none,
  // so a new release naming 0x321 goes to the foreign entry 4.
  table->forwardRelease(AsBlock(release), &reply);
  ASSERT_EQ(g_foreign.calls.size(), 2u);
  EXPECT_EQ(g_foreign.calls[1].first, 4);
  EXPECT_TRUE(handler_->Table().IsEmpty());

  // The handle is gone by now, but this entry answers without reading the id.
  table->queryStream(AsBlock(RequestFor(KESTRUM_REQUEST_QUERY_STREAM, handle)), &reply);
  EXPECT_EQ(ErrorOf(reply), kErrorTransportUnavailable);
}

TEST_F(PeerProxyTest, DetachedProxyAnswersConnectionTerminated) {
  ResultRef<PeerProxy> keep = proxy_;
  const HandlerTable* table = proxy_->GetHandlerTable();
  const uint32_t handle = handler_->Table().Export(0x654, handler_.get()) & KESTRUM_OBJECT_ID_KEY_MASK;
  table->detach();
  EXPECT_FALSE(proxy_->Object());
  KestrumTaggedBlock* reply = nullptr;
  table->queryInterface(AsBlock(RequestFor(43004, handle)), &reply);
  EXPECT_EQ(ErrorOf(reply), kErrorConnectionTerminated);
  reply = nullptr;
  // The peer table still counts the handle from one to none; only the release meant for the other
  // side fails, at a default entry.
  table->forwardRelease(AsBlock(RequestFor(KESTRUM_REQUEST_RELEASE_REFERENCE, handle)), &reply);
  EXPECT_EQ(ErrorOf(reply), kErrorStorageHandleNotRegistered);
  EXPECT_TRUE(handler_->Table().IsEmpty());
  EXPECT_TRUE(g_foreign.calls.empty());

  auto second = PeerProxy::Create(local_.get(), &handler_->Table(), handler_.get(), 2);
  EXPECT_EQ(second->GetContext(), 2u);
  // TearDown detaches only proxy_, so this one would otherwise keep itself and its object alive.
  second->Detach();
}

}  // namespace

// QueryStream as the library starts it: the default object table's handler,
// reached through the bus by the object's key, opens the object's streams
// and answers their entry functions in the 44014 reply, or, for a requester
// in another process, a transport endpoint.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "boundary/error_block.h"
#include "boundary/tagged_block_writer.h"
#include "boundary/transport_descriptor.h"
#include "bus/object_table.h"
#include "core/startup_steps.h"
#include "interfaces/interface_cast.h"
#include "kesthub/kesthub.h"
#include "network/tcp_stream_transport.h"
#include "remoting/object_table_handler.h"
#include "siblings/memhost/memhost.h"
#include "streams/exported_stream.h"
#include "streams/stream_adapter.h"

namespace Processor {
namespace {

// In-memory stream served by the tests. Reads advance `position` through `data`, while writes go
// to the end of `data` and leave `position` alone. The unnamed middle parameter is ignored, so
// `maxCount` alone is the byte count.
class Bytes final : public DuplexRawStream {
 public:
  uint64_t Read(void* buffer, uint64_t, uint64_t maxCount) override {
    // Clamped to what is left, so a read at the end returns 0. The subtraction cannot wrap:
    // `position` moves only here, by at most the remainder.
    const uint64_t n = std::min<uint64_t>(maxCount, data.size() - position);
    std::memcpy(buffer, data.data() + position, n);
    position += n;
    return n;
  }
  uint64_t Write(const void* buffer, uint64_t, uint64_t maxCount) override {
    data.append(static_cast<const char*>(buffer), maxCount);
    return maxCount;
  }
  std::string data;
  size_t position = 0;
};

// Turns the error a reply carries into a number the tests can compare; 0 means that nothing was
// thrown.
uint32_t ErrorCodeOf(const KestrumTaggedBlock* reply) {
  try {
    ThrowIfErrorReply(reply);
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

class QueryStreamServing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(StartupObjectProtocol());
    ASSERT_TRUE(StartupDefaultObjectTable());
  }
  void SetUp() override {
    table = ObjectTable::Default();
    ASSERT_TRUE(table);
    object = ResultRef<Bytes>::Adopt(new Bytes);
    id = table->Register(MakeInterfaceRef<RawInputStream>(object.get()));
  }
  // The default table is shared by the whole process, so the registration made in SetUp would
  // otherwise outlive the test.
  void TearDown() override { table->ReleaseExport(id, -1); }

  // Sends one QueryStream request for the fixture's object, with `kind` as the only descriptor
  // field set here. The caller owns the reply and frees it with KestrumFree; it stays null if the
  // handler writes none, which is why each test asserts it first.
  KestrumTaggedBlock* Ask(uint32_t kind) {
    TaggedBlockWriter request(KESTRUM_REQUEST_QUERY_STREAM);
    request.AddObjectRef(id.objectWord, id.interfaceId);
    TransportDescriptor d;
    d.kind = kind;
    AddTransportDescriptor(request, d);
    // The bus is asked by key alone, so the other bits of the object word are masked off.
    const KestrumHandlerTable* handlers =
        KestrumResolveObject(id.objectWord & kObjectKeyMask, nullptr, nullptr);
    EXPECT_NE(handlers, nullptr);
    KestrumTaggedBlock* reply = nullptr;
    KestrumTaggedBlock* block = request.CopyOut();
    handlers->queryStream(block, &reply);
    KestrumFree(block);
    return reply;
  }

  ResultRef<ObjectTable> table;
  ResultRef<Bytes> object;
  ObjectTableId id{};
};

TEST_F(QueryStreamServing, AStreamOfThisProcessIsOpenedAndItsEntriesCarryTheBytes) {
  object->data = "stream bytes";
  KestrumTaggedBlock* reply = Ask(0x1100);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->code, 44014u);
  EXPECT_EQ(ErrorCodeOf(reply), 0u);
  TransportDescriptor back;
  KestrumObjectRef ref{};
  ASSERT_TRUE(ReadTransportDescriptor(TaggedBlockReader(reply), back, &ref,
                                      DescriptorSource::kThisProcess));
  // `back` and `ref` were filled from the block above, so the reply can go before they are used.
  KestrumFree(reply);
  EXPECT_EQ(back.kind, 0x1302u);
  ASSERT_NE(back.value1, 0u);
  ASSERT_NE(back.value2, 0u);

  // The stream object the reply names is this library's exported stream.
  const ResultRef<ExtensibleObject> entry =
      table->GetExport({ref.id & kObjectKeyMask, ref.high});
  ASSERT_TRUE(entry);
  const ResultRef<RefObject> stream = InterfaceRef::ToRefObject(entry->GetObject());
  const ResultRef<StreamEndpoint> endpoint =
      CreateStreamEndpoint(back, stream.get(), EntrySource::kThisLibrary);
  ASSERT_TRUE(endpoint);
  // Zero-filled and longer than the 12 bytes expected, so the text is terminated for the string
  // comparison.
  char buffer[32] = {};
  EXPECT_EQ(endpoint->Read(buffer, 1, sizeof buffer), 12u);
  EXPECT_STREQ(buffer, "stream bytes");
  EXPECT_EQ(endpoint->Write("more", 4, 4), 4u);
  // The write lands behind the 12 bytes already there, which shows that the endpoint reaches the
  // fixture's own object and not a copy.
  EXPECT_EQ(object->data, "stream bytesmore");
  // Gives back the export of the stream object that the reply named; TearDown only covers the
  // fixture's own id.
  table->ReleaseExport({ref.id & kObjectKeyMask, ref.high}, -1);
}

// A requester in another process gets no code address: the reply describes
// a transport endpoint (loopback, the endpoint listening, its one-time
// token), and a peer that connects to it reads the object's bytes.
TEST_F(QueryStreamServing, ARequestFromAnotherProcessGetsATransportEndpoint) {
  object->data = "stream bytes";
  KestrumTaggedBlock* reply = nullptr;
  {
    // Only the request runs inside this scope; the reply is read after it has ended.
    OutsideRequestScope outside;
    reply = Ask(0x1100);
  }
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->code, 44014u);
  EXPECT_EQ(ErrorCodeOf(reply), 0u);
  TransportDescriptor back;
  KestrumObjectRef ref{};
  ASSERT_TRUE(ReadTransportDescriptor(TaggedBlockReader(reply), back, &ref,
                                      DescriptorSource::kOutside))
      << "the endpoint object";
  KestrumFree(reply);
  EXPECT_EQ(back.kind, 0x1310u);
  EXPECT_EQ(back.name, "127.0.0.1");
  EXPECT_NE(back.value1, 0u);
  // The four words are ORed, so the check fails only if all are zero; a single zero word is
  // acceptable.
  EXPECT_NE(back.value2 | back.value3 | back.value4 | back.value5, 0u) << "the token";

  const ResultRef<StreamAdapter> stream = Network::ConnectStream(back, nullptr);
  ASSERT_TRUE(stream);
  // 12 bytes of text plus the terminator.
  char buffer[13] = {};
  EXPECT_EQ(stream->Read(buffer, 12, 12), 12u);
  EXPECT_STREQ(buffer, "stream bytes");
  table->ReleaseExport({ref.id & kObjectKeyMask, ref.high}, -1);
}

// The kind comes back unchanged, without an error and without a stream object, so there is no
// export to release here.
TEST_F(QueryStreamServing, ATransportKindOpensNothing) {
  KestrumTaggedBlock* reply = Ask(0x1104);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(ErrorCodeOf(reply), 0u);
  TransportDescriptor back;
  KestrumObjectRef ref{};
  EXPECT_FALSE(ReadTransportDescriptor(TaggedBlockReader(reply), back, &ref,
                                       DescriptorSource::kThisProcess))
      << "no stream object";
  // The descriptor's kind is filled in even though the read above answered false for the missing
  // object.
  EXPECT_EQ(back.kind, 0x1104u);
  KestrumFree(reply);
}

}  // namespace
}  // namespace Processor

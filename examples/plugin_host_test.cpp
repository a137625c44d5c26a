// The road examples/plugin_host.c takes to the greeter, step by step, as a
// host program takes it: linked with libkesthub.so, through the exports and
// the public headers only. The plug-in object the manager hands out is the
// library's; the greeter's interface asked of it is the greeter's own
// reference, whose requests the greeter's own table answers.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kesthub/kesthub.h"

namespace {

// Drives the greeter plug-in through a loaded manager and checks both its answers and its
// reference count. The fixture loads the plug-in, keeps the plug-in object's handler table, and
// opens the same module a second time to read its counter. Query, Greet and Release each build a
// tagged request, send it through that one table and decode the reply by fixed byte offsets. A
// reference from Query has to go back through Release for the counter to return to its starting
// value.
constexpr uint32_t kGreeterInterface = 0x67726565;
// These two codes must stay equal to the ones greeter.c writes into its replies.
constexpr uint32_t kInterfaceReply = 44005;
constexpr uint32_t kInvokeReply = 44010;

// Copies the bytes because text elements are not padded, so a word after one may be unaligned.
uint32_t Word(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

// A request block about one object, grown element by element.
class Request {
 public:
  Request(uint32_t code, KestrumObjectRef target) {
    Put(code);
    // Holds the place of the block size, which Block() fills in once every element is there.
    Put(0);
    Put(0);
    // An element's length counts its own 8-byte head: 8 + two words = 16.
    Put(16);
    Put(KESTRUM_TAG_OBJECT_REF);
    Put(target.id & KESTRUM_OBJECT_ID_KEY_MASK);
    Put(target.high);
  }
  Request& Word(uint32_t tag, uint32_t value) {
    Put(12);
    Put(tag);
    Put(value);
    return *this;
  }
  Request& Text(uint32_t tag, const std::string& text) {
    // 8 for the head and 1 for the NUL: "Greet" gives 14, a payload of 6 bytes, which is the size
    // the greeter compares against.
    Put(static_cast<uint32_t>(text.size() + 9));
    Put(tag);
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    bytes_.push_back(0);
    return *this;
  }
  // The pointer aims into bytes_, so it holds only while the Request lives and nothing more is
  // appended.
  const KestrumTaggedBlock* Block() {
    const auto size = static_cast<uint32_t>(bytes_.size());
    std::memcpy(bytes_.data() + 4, &size, 4);
    return reinterpret_cast<const KestrumTaggedBlock*>(bytes_.data());
  }

 private:
  void Put(uint32_t value) {
    const auto* at = reinterpret_cast<const uint8_t*>(&value);
    bytes_.insert(bytes_.end(), at, at + 4);
  }
  std::vector<uint8_t> bytes_;
};

struct Reply {
  KestrumTaggedBlock* block = nullptr;
  // Owns the one block a call answers, so each call takes a fresh Reply.
  ~Reply() { KestrumFree(block); }
  const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(block); }
};

class PluginHost : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kesthub-plugin-host-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real folder name only after this
    // call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    setenv("KESTHUB_REGISTRY", (folder_ + "/registry.db").c_str(), 1);

    const std::string path = GREETER_PATH;
    // Widens byte by byte, which is right only for an ASCII path.
    const std::u16string widePath(path.begin(), path.end());
    KestrumTaggedBlock* error = nullptr;
    plugin_ = KestrumLoadPluginByPath("Greeter", widePath.c_str(), 0, 0, nullptr, &error);
    ASSERT_NE(plugin_, 0u);
    table_ = KestrumGetObject(plugin_, "Greeter", &object_, &error);
    ASSERT_NE(table_, nullptr);
    // RTLD_NOLOAD gives a handle only if the module is already in the process, so the counter read
    // below is the one the manager's copy changes.
    greeter_ = dlopen(GREETER_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(greeter_, nullptr) << "the manager loaded the greeter";
    references_ = reinterpret_cast<uint32_t (*)()>(dlsym(greeter_, "GreeterReferences"));
    ASSERT_NE(references_, nullptr);
  }
  // Runs even when an assertion in SetUp failed, hence the test of each member before it is given
  // back.
  void TearDown() override {
    if (greeter_ != nullptr) dlclose(greeter_);
    if (table_ != nullptr) {
      table_->detach();
      KestrumFree(table_);
    }
    if (plugin_ != 0) KestrumUnloadPlugin(plugin_, nullptr);
    unsetenv("KESTHUB_REGISTRY");
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // The reference the QueryInterface reply names; {0, 0} for none.
  KestrumObjectRef Query(uint32_t iid) {
    Request request(KESTRUM_REQUEST_QUERY_INTERFACE, object_);
    request.Word(KESTRUM_TAG_INTERFACE_ID, iid);
    Reply reply;
    table_->queryInterface(request.Block(), &reply.block);
    if (reply.block == nullptr) return {0, 0};
    EXPECT_EQ(reply.block->code, kInterfaceReply);
    // 28 is the 12-byte header plus one 16-byte reference element; the size is tested first so
    // that the tag is read only when it is there.
    if (reply.block->size < 28 || Word(reply.Bytes() + 16) != KESTRUM_TAG_OBJECT_REF) return {0, 0};
    // The id is returned unmasked so that a test can still see the counted bit.
    return {Word(reply.Bytes() + 20), Word(reply.Bytes() + 24)};
  }
  // Greet's text (whom: null for no argument), or the reply's code when it
  // is no greeting.
  std::string Greet(KestrumObjectRef greeter, const char* whom) {
    Request request(KESTRUM_REQUEST_INVOKE, greeter);
    request.Text(KESTRUM_TAG_MEMBER_NAME, "Greet");
    if (whom != nullptr) request.Text(KESTRUM_TAG_OBJECT_NAME, whom);
    Reply reply;
    table_->invoke(request.Block(), &reply.block);
    if (reply.block == nullptr) return "no reply";
    if (Word(reply.Bytes() + 16) == KESTRUM_TAG_ERROR) {
      char code[16];
      // The error payload starts at 20 with a version byte, so the code is at 21.
      std::snprintf(code, sizeof code, "error 0x%x", Word(reply.Bytes() + 21));
      return code;
    }
    if (reply.block->code != kInvokeReply || Word(reply.Bytes() + 16) != KESTRUM_TAG_OBJECT_NAME) {
      return "reply " + std::to_string(reply.block->code);
    }
    return reinterpret_cast<const char*>(reply.Bytes() + 20);
  }
  void Release(KestrumObjectRef ref) {
    // Carries no count element, which the greeter takes as a release of one.
    Request request(KESTRUM_REQUEST_RELEASE_REFERENCE, ref);
    Reply reply;
    table_->forwardRelease(request.Block(), &reply.block);
  }

  std::string folder_;
  uint32_t plugin_ = 0;
  KestrumObjectRef object_{0, 0};
  KestrumHandlerTable* table_ = nullptr;
  void* greeter_ = nullptr;
  uint32_t (*references_)() = nullptr;
};

TEST_F(PluginHost, TheGreetersInterfaceOfThePluginObjectIsTheGreetersOwnReference) {
  // Taken as a baseline, so the test does not depend on references held since loading.
  const uint32_t before = references_();
  const KestrumObjectRef greeter = Query(kGreeterInterface);
  ASSERT_NE(greeter.id & KESTRUM_OBJECT_ID_KEY_MASK, 0u);
  EXPECT_NE(greeter.id & KESTRUM_OBJECT_ID_KEY_MASK, object_.id & KESTRUM_OBJECT_ID_KEY_MASK)
      << "another object than the plug-in object";
  EXPECT_EQ(greeter.high, kGreeterInterface);
  EXPECT_NE(greeter.id & KESTRUM_OBJECT_ID_COUNTED, 0u) << "the reply hands a reference out";
  // The greeter's own QueryInterface counts nothing; the increase comes from a call to its
  // AddReference entry.
  EXPECT_EQ(references_(), before + 1);

  EXPECT_EQ(Greet(greeter, "host"), "Hello, host, from the greeter.");
  // Without an argument element the greeter falls back to "world".
  EXPECT_EQ(Greet(greeter, nullptr), "Hello, world, from the greeter.");
  Release(greeter);
  EXPECT_EQ(references_(), before);
}

TEST_F(PluginHost, AnotherInterfaceHasNoAnswerAndCountsNothing) {
  const uint32_t before = references_();
  const KestrumObjectRef none = Query(0x12345678);
  // Query gives a zero id when no reply comes, as the greeter leaves an unknown interface
  // unanswered.
  EXPECT_EQ(none.id, 0u);
  EXPECT_EQ(references_(), before);
}

TEST_F(PluginHost, AMemberNamedOnThePluginObjectItselfFindsNoDescription) {
  // The plug-in object is the library's: the greeter serves no
  // "Kestrum.InterfaceLookup" for it to find Greet in.
  EXPECT_EQ(Greet(object_, "host"), "error 0x120002");
}

}  // namespace

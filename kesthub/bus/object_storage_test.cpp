// The storage exports, reached as a foreign module reaches them: through
// dlopen of the built library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "boundary/block_test_util.h"
#include "core/built_library_test_support.h"
#include "kesthub/kesthub.h"

namespace {

// Opens the built library for each test and binds the exports by name. The pointer types come from
// the declarations in kesthub.h, since a lookup by name checks no signature; the pointers stay
// null until SetUp has run.
class StorageExports : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also keeps the test body from running, which would otherwise call null
    // pointers.
    if (!CoreTest::BuiltLibrary::Named()) GTEST_SKIP() << "KESTHUB_BUILD_DIR is not set";
    ASSERT_TRUE(library_.Open()) << library_.Error();
    Bind(registerStorage_, "KestrumRegisterObjectStorage");
    Bind(unregisterStorage_, "KestrumUnregisterObjectStorage");
    Bind(registerHandleStorage_, "KestrumRegisterHandleStorage");
    Bind(unregisterHandleStorage_, "KestrumUnregisterHandleStorage");
    Bind(registerObject_, "KestrumRegisterObject");
    Bind(resolveObject_, "KestrumResolveObject");
    // Searched in the global scope rather than in the library's handle, so it has to follow Open,
    // which loads the code.
    free_ = reinterpret_cast<void (*)(void*)>(dlsym(RTLD_DEFAULT, "KestrumFree"));
    ASSERT_NE(free_, nullptr);
  }
  template <typename F>
  void Bind(F& f, const char* name) {
    library_.Bind(f, name);
  }
  // The handler table an owner id answers once a second id names it.
  const KestrumHandlerTable* TableOf(uint32_t owner, uint32_t newId) {
    // `newId` must differ from call to call, as it becomes a second id for the same owner. A
    // failed registration is recorded but does not stop the lookup, so callers check the result
    // for null.
    KestrumTaggedBlock* error = nullptr;
    EXPECT_TRUE(registerObject_(owner, newId, &error));
    return resolveObject_(newId, nullptr, &error);
  }

  CoreTest::BuiltLibrary library_;
  decltype(&KestrumRegisterObjectStorage) registerStorage_ = nullptr;
  decltype(&KestrumUnregisterObjectStorage) unregisterStorage_ = nullptr;
  decltype(&KestrumRegisterHandleStorage) registerHandleStorage_ = nullptr;
  decltype(&KestrumUnregisterHandleStorage) unregisterHandleStorage_ = nullptr;
  decltype(&KestrumRegisterObject) registerObject_ = nullptr;
  decltype(&KestrumResolveObject) resolveObject_ = nullptr;
  void (*free_)(void*) = nullptr;
};

TEST_F(StorageExports, TheServiceReplyIsThirtySixBytes) {
  KestrumTaggedBlock* reply = nullptr;
  const uint32_t id = registerStorage_(nullptr, &reply);
  ASSERT_NE(id, 0u);
  ASSERT_NE(reply, nullptr);
  // Fatal on a mismatch, because the copy below reads exactly 36 bytes.
  ASSERT_EQ(reply->size, 36u);
  Bytes bytes(reinterpret_cast<uint8_t*>(reply), reinterpret_cast<uint8_t*>(reply) + 36);
  uint32_t services[2];
  // The block is a 12-byte header and two 12-byte elements whose values sit 8 bytes in: 12 + 8 =
  // 20 and 12 + 12 + 8 = 32. Both values are addresses that vary with where the library is loaded,
  // so they are saved and zeroed before the comparison.
  std::memcpy(&services[0], bytes.data() + 20, 4);
  std::memcpy(&services[1], bytes.data() + 32, 4);
  std::memset(bytes.data() + 20, 0, 4);
  std::memset(bytes.data() + 32, 0, 4);
  EXPECT_EQ(Hex(bytes), Unspaced("e2ab0000 24000000 00000000"
                                 " 0c000000 0b000d05 00000000"
                                 " 0c000000 0b001205 00000000"));
  // Both services are code of the library itself.
  for (uint32_t service : services) {
    Dl_info info{};
    // dladdr returns zero when the address lies in no loaded object.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(service), &info), 0);
    EXPECT_EQ(std::string(info.dli_fname).find("libkesthub.so") != std::string::npos, true);
  }
  EXPECT_NE(services[0], services[1]);
  free_(reply);
  EXPECT_TRUE(unregisterStorage_(id, nullptr));
}

TEST_F(StorageExports, RegistrationsAndUnregistrations) {
  const uint32_t first = registerStorage_(nullptr, nullptr);
  const uint32_t second = registerStorage_(nullptr, nullptr);
  EXPECT_NE(first, 0u);
  EXPECT_NE(first, second);
  KestrumTaggedBlock* error = nullptr;
  EXPECT_TRUE(unregisterStorage_(first, &error));
  // The first call used up the id, so repeating it gives false and leaves `error` null.
  EXPECT_FALSE(unregisterStorage_(first, &error));
  EXPECT_EQ(error, nullptr) << "an unknown id is no error";
  const uint32_t handles = registerHandleStorage_();
  EXPECT_NE(handles, 0u);
  EXPECT_TRUE(unregisterHandleStorage_(handles));
  EXPECT_FALSE(unregisterHandleStorage_(handles));
  // Still succeeds after the other removals, which shows that each registration stands by itself.
  EXPECT_TRUE(unregisterStorage_(second, nullptr));
}

// A storage keeps the entries its owner gave and defaults for the rest;
// an entry 12 left out or null passes releases on, while a handle storage
// keeps the default, and every default answers 0x120024.
TEST_F(StorageExports, EntriesAndTheirDefaults) {
  // The size 0x18 is 24: the 12-byte header and one 12-byte element with a zero value. The
  // constructor finds entry 12 unset and puts StorageReleaseReference in its place.
  Bytes params = FromHex("00000000 18000000 00000000"
                         " 0c000000 0b002105 00000000");  // entry 12 given as null
  const uint32_t owner = registerStorage_(reinterpret_cast<KestrumTaggedBlock*>(params.data()),
                                          nullptr);
  ASSERT_NE(owner, 0u);
  const uint32_t handleOwner = registerHandleStorage_();
  const KestrumHandlerTable* storage = TableOf(owner, 0x1d000001);
  const KestrumHandlerTable* handles = TableOf(handleOwner, 0x1d000002);
  ASSERT_NE(storage, nullptr);
  ASSERT_NE(handles, nullptr);
  EXPECT_NE(storage->releaseReference, nullptr);
  // One entry is the forwarding handler, the other the untouched default; queryClassInfo was given
  // to neither storage, so there the two tables agree.
  EXPECT_NE(storage->releaseReference, handles->releaseReference);
  EXPECT_EQ(storage->queryClassInfo, handles->queryClassInfo);

  // The size 0x1c is 28, a 12-byte header and a 16-byte element; its bytes 01 00 00 1d are
  // 0x1d000001, the id given to `owner` above.
  Bytes request = FromHex("faa70000 1c000000 00000000 10000000 06000801 0100001d 00000000");
  KestrumTaggedBlock* reply = nullptr;
  storage->queryClassInfo(reinterpret_cast<KestrumTaggedBlock*>(request.data()), &reply);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->code, 44003u);
  // The serialised error's code word sits after the element head.
  const Bytes body(reinterpret_cast<uint8_t*>(reply) + 12,
                   reinterpret_cast<uint8_t*>(reply) + reply->size);
  // 0x120024 stored low byte first reads 24 00 12 00. Searching for it avoids tying the test to
  // the rest of the serialised error.
  EXPECT_NE(Hex(body).find("24001200"), std::string::npos) << Hex(body);
  free_(reply);
  unregisterStorage_(owner, nullptr);
  unregisterHandleStorage_(handleOwner);
}

}  // namespace

// The four handle exports, reached through dlopen as a foreign module
// reaches them, over a handle storage of the same library as the owner.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/built_library_test_support.h"
#include "kesthub/handler_table.h"
#include "kesthub/tagged_block.h"

namespace {

// Opens the built library before each test and binds the exports by name. The pointers are null
// until SetUp has run, and a run without a build directory is skipped instead of failed.
class HandleExports : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CoreTest::BuiltLibrary::Named()) GTEST_SKIP() << "KESTHUB_BUILD_DIR is not set";
    ASSERT_TRUE(library_.Open()) << library_.Error();
    Find(registerHandle_, "KestrumRegisterHandle");
    Find(registerDependent_, "KestrumRegisterDependentHandle");
    Find(unregisterHandle_, "KestrumUnregisterHandle");
    Find(getOriginal_, "KestrumGetOriginalHandle");
    Find(registerStorage_, "KestrumRegisterHandleStorage");
    Find(unregisterStorage_, "KestrumUnregisterHandleStorage");
    Find(resolve_, "KestrumResolveObject");
  }
  // The member's declared type decides the signature a call uses; nothing compares it with the
  // export, so the two must be changed together.
  template <typename F>
  void Find(F& f, const char* name) {
    library_.Bind(f, name);
  }

  CoreTest::BuiltLibrary library_;
  bool (*registerHandle_)(uint32_t, uint32_t) = nullptr;
  bool (*registerDependent_)(uint32_t, uint32_t, uint32_t) = nullptr;
  bool (*unregisterHandle_)(uint32_t, uint32_t) = nullptr;
  bool (*getOriginal_)(uint32_t, uint32_t, uint32_t*) = nullptr;
  uint32_t (*registerStorage_)() = nullptr;
  bool (*unregisterStorage_)(uint32_t) = nullptr;
  const KestrumHandlerTable* (*resolve_)(uint32_t, uint32_t*, KestrumTaggedBlock**) = nullptr;
};

TEST_F(HandleExports, RegisterResolveDeriveAndUnregister) {
  const uint32_t owner = registerStorage_();
  const uint32_t other = registerStorage_();
  ASSERT_NE(owner, 0u);
  // Both values end in 0x01, the low byte that selects the registry's bucket, so the two
  // registrations share one chain.
  constexpr uint32_t kHandle = 0x0acc0101;
  constexpr uint32_t kDerived = 0x0acc0201;
  EXPECT_FALSE(registerHandle_(0x0acc7777, kHandle));  // no such owner
  ASSERT_TRUE(registerHandle_(owner, kHandle));
  ASSERT_TRUE(registerDependent_(other, kDerived, kHandle));
  EXPECT_NE(resolve_(kHandle, nullptr, nullptr), nullptr);

  uint32_t original = 0;
  // The derived handle belongs to `other`, so the answer for `owner` has to be found by following
  // the derivation to kHandle, which `owner` holds.
  EXPECT_TRUE(getOriginal_(owner, kDerived, &original));
  EXPECT_EQ(original, kHandle);
  // A handle held directly is its own original, and the output may be null.
  EXPECT_TRUE(getOriginal_(owner, kHandle, nullptr));

  EXPECT_FALSE(unregisterHandle_(other, kHandle));  // the wrong owner
  EXPECT_NE(resolve_(kHandle, nullptr, nullptr), nullptr);
  EXPECT_TRUE(unregisterHandle_(owner, kHandle));
  // The derived registration outlives the handle it was derived from and is taken out by its own
  // owner.
  EXPECT_TRUE(unregisterHandle_(other, kDerived));
  EXPECT_EQ(resolve_(kHandle, nullptr, nullptr), nullptr);
  EXPECT_TRUE(unregisterStorage_(owner));
  EXPECT_TRUE(unregisterStorage_(other));
}

}  // namespace

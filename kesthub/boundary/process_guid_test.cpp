// The process GUID exports, reached as a foreign module reaches them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/built_library_test_support.h"

namespace {

// The three functions are looked up by name in the built library, so the tests run against its
// real exports; without a named build they are skipped.
class ProcessGuid : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CoreTest::BuiltLibrary::Named()) GTEST_SKIP() << "KESTHUB_BUILD_DIR is not set";
    ASSERT_TRUE(library_.Open()) << library_.Error();
    set_ = reinterpret_cast<Set>(dlsym(library_.Handle(), "KestrumSetCurrentProcessGuid"));
    get_ = reinterpret_cast<Get>(dlsym(library_.Handle(), "KestrumGetCurrentProcessGuid"));
    free_ = reinterpret_cast<Free>(dlsym(library_.Handle(), "KestrumFree"));
    // When the lookup through the library's handle finds no KestrumFree, the process-wide search
    // may still find one from another loaded module.
    if (free_ == nullptr) free_ = reinterpret_cast<Free>(dlsym(RTLD_DEFAULT, "KestrumFree"));
    ASSERT_NE(set_, nullptr);
    ASSERT_NE(get_, nullptr);
    ASSERT_NE(free_, nullptr);
  }
  // The getter returns an allocated copy, so the text is copied and then released with the
  // library's own free function.
  std::u16string Take() {
    char16_t* text = get_();
    EXPECT_NE(text, nullptr);
    if (text == nullptr) return {};
    std::u16string copy(text);
    free_(text);
    return copy;
  }

  using Set = void (*)(const char16_t*);
  using Get = char16_t* (*)();
  using Free = void (*)(void*);
  CoreTest::BuiltLibrary library_;
  Set set_ = nullptr;
  Get get_ = nullptr;
  Free free_ = nullptr;
};

bool IsGuidText(const std::u16string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char16_t c = text[i];
    // One comparison rejects both a missing dash and a dash in the wrong place.
    if (dash != (c == u'-')) return false;
    if (!dash && !((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
  }
  return true;
}

TEST_F(ProcessGuid, MadeOnceThenSetThenMadeAfresh) {
  // Clearing first makes the outcome independent of any GUID set earlier in the process.
  set_(u"");
  const std::u16string first = Take();
  EXPECT_TRUE(IsGuidText(first)) << std::string(first.begin(), first.end());
  EXPECT_EQ(Take(), first);

  set_(u"abc");
  EXPECT_EQ(Take(), u"abc");

  set_(u"");
  const std::u16string fresh = Take();
  EXPECT_TRUE(IsGuidText(fresh));
  EXPECT_NE(fresh, first);

  // Null clears the GUID just as the empty text does, so the next call makes one.
  set_(nullptr);
  EXPECT_TRUE(IsGuidText(Take()));
}

}  // namespace

/*
 * Checks Load against a path that does not exist and against the system's math library, so it
 * needs a system where libm.so.6 can be found.
 */
#include "platform/loaded_module.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/message_table.h"

namespace {

class LoadedModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The error takes its text from the message table, so the text must be set before Load runs.
    SetMessageText(kMessageCannotLoadLibrary, u"Cannot load dynamic library.");
  }
  void TearDown() override { SetMessageText(kMessageCannotLoadLibrary, nullptr); }
};

TEST_F(LoadedModuleTest, AMissingFileThrowsMessage171WithThePath) {
  const char16_t* path = u"/nonexistent/kesthub-test/missing.so";
  try {
    LoadedModule::Load(path);
    // Reached when Load does not throw; without it the test would pass with no check made.
    FAIL() << "no exception";
  } catch (const Common::Error& e) {
    ASSERT_TRUE(e.Record());
    EXPECT_EQ(e.Code(), kErrorCannotLoadLibrary);
    EXPECT_EQ(e.get()->LineTag(), kLoadLibraryLineTag);
    Processor::String text = e.get()->Text();
    EXPECT_EQ(text, Processor::String(u"Cannot load dynamic library."));
    ASSERT_NE(e.get()->WideField("token"), nullptr);
    EXPECT_EQ(std::u16string(e.get()->WideField("token")), path);
    ASSERT_NE(e.get()->subError, nullptr);
    // The system's error must hang below the library error, not replace it.
    EXPECT_EQ(e.get()->subError->code, kErrorCodeWindows);
  }
}

TEST_F(LoadedModuleTest, LoadsResolvesAndReportsTheFullPath) {
  std::unique_ptr<LoadedModule> module = LoadedModule::Load(u"libm.so.6");
  ASSERT_TRUE(module);
  EXPECT_NE(module->GetProcAddress("cos"), nullptr);
  EXPECT_EQ(module->GetProcAddress("kesthub_no_such_symbol"), nullptr);
  const std::u16string path = module->GetPath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), u'/') << "the system's full path, not the name asked for";
  EXPECT_NE(path.find(u"libm"), std::u16string::npos);
}

}  // namespace

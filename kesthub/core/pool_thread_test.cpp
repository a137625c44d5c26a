/*
 * Runs real pool threads through PoolThread and checks the three outcomes a creator can meet: a
 * plain exit code, an error record carried across threads as bytes, and a refused start.
 */
#include "core/pool_thread.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/error.h"
#include "core/error_record.h"
#include "siblings/taskrun/taskrun.h"
#include "win32/sync.h"

namespace {

using Processor::PoolThread;

uint32_t ReturnSeven(void*) { return 7; }

// Runs on the pool thread: the record is serialized and left with the pool, from where the
// waiter's ThrowIfError rebuilds it.
uint32_t FailWithRecord(void*) {
  ErrorRecordRef record = MakeErrorWithText(0x11, 0x22, 0x120012, u"pool run failed");
  std::vector<uint8_t> bytes = ErrorRecord::Serialize(record.get());
  ThreadPoolSetError(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return 1;
}

TEST(PoolThread, ReportsTheRunsExitCodeAndThread) {
  std::unique_ptr<PoolThread> run(PoolThread::Create(&ReturnSeven, nullptr, 0));
  EXPECT_EQ(run->Wait(), WAIT_OBJECT_0);
  EXPECT_EQ(run->ExitCode(), 7u);
  EXPECT_NE(run->ThreadId(), 0u);
  EXPECT_EQ(run->GetPriority(), Processor::kThreadLevelNormal);
  EXPECT_FALSE(run->Terminate());
}

TEST(PoolThread, ErrorBytesOfTheRunAreThrownToTheWaiter) {
  std::unique_ptr<PoolThread> run(PoolThread::Create(&FailWithRecord, nullptr, 0));
  try {
    // Wait throws before it can return a status, so reaching the next line means the error was
    // lost.
    run->Wait();
    FAIL() << "the run's error was not thrown";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x120012u);
    EXPECT_EQ(e.get()->Text(), Processor::String(u"pool run failed"));
  }
}

TEST(PoolThread, NoEntryIsRefusedWithCodeSeven) {
  try {
    PoolThread::Create(nullptr, nullptr, 0);
    FAIL() << "a run without an entry was accepted";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 7u);
    // The tag passed at the throw in Create, which shows the refusal came from there.
    EXPECT_EQ(e.get()->LineTag(), 0x4fb1b094d6dfbf88ull);
  }
}

}  // namespace

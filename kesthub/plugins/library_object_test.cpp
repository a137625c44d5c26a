// The library exports as a host calls them, over a test library whose
// destructor reports its unloading; the deferred unloader's collector
// event; and the callback thunk pool's slots.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "boundary/error_block.h"
#include "bus/object_registry.h"
#include "core/error.h"
#include "core/message_table.h"
#include "kesthub/kesthub.h"
#include "plugins/callback_thunk_pool.h"
#include "plugins/deferred_library_unloader.h"
#include "plugins/library_object.h"
#include "plugins/plugins_test_support.h"
#include "siblings/memhost/memhost.h"
#include "siblings/reflink/reflink.h"
#include "win32/test_folder.h"

namespace Processor {
namespace {

namespace fs = std::filesystem;
using PluginsTest::Wide;

// Global because the library reports through a plain function pointer that carries no context. The
// order of the names is the order of unloading.
std::vector<std::string> unloaded;
void RecordUnload(const char* file) { unloaded.emplace_back(file); }

// The record of an error block, taken and freed.
ErrorRecordRef TakeError(KestrumTaggedBlock*& block) {
  // Stays empty when ThrowIfErrorReply throws nothing, which the callers' ASSERT_TRUE(record)
  // catches.
  ErrorRecordRef record;
  try {
    ThrowIfErrorReply(block);
  } catch (const Common::Error& e) {
    record = e.Record();
  }
  KestrumFree(block);
  // Cleared so that the same variable can go to the next export and be compared with null again.
  block = nullptr;
  return record;
}

// Copies of the test library in a folder of the test's own, so that each
// test loads files no other test has loaded.
class Libraries : public ::testing::Test {
 protected:
  void SetUp() override {
    GCCleanup();  // what earlier tests freed goes now
    // Cleared after the collection, not before it, because libraries unloaded by that collection
    // still report through RecordUnload.
    unloaded.clear();
  }
  std::string Copy(const std::string& name) {
    const std::string path = dir_ + "/" + name;
    fs::copy_file(KESTHUB_TEST_LIBRARY, path);
    return path;
  }
  // RTLD_NOLOAD gives a handle only for a file that is already loaded, so asking never loads it. A
  // handle still counts as a reference; without the dlclose the question itself would keep the
  // library loaded and the later unload checks would fail.
  static bool Loaded(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
  }
  // Loads through the export and sets the library's reporter.
  static uint32_t Load(const std::string& path) {
    KestrumTaggedBlock* error = nullptr;
    const uint32_t id = KestrumLoadLibrary(Wide(path).c_str(), &error);
    EXPECT_EQ(error, nullptr) << path;
    auto set = reinterpret_cast<void (*)(void (*)(const char*))>(
        KestrumGetSymbolAddress(id, "TestLibrarySetReporter", &error));
    EXPECT_NE(set, nullptr);
    // EXPECT_NE does not stop the function, so the null check keeps a failed lookup from becoming
    // a call through null.
    if (set != nullptr) set(&RecordUnload);
    return id;
  }

  // Must stay declared before dir_, whose initializer reads it.
  Win32Testing::TemporaryFolder place_{"kesthub-libraries"};
  const std::string dir_ = place_.Dir();
};

TEST_F(Libraries, AnswersItsSymbolsAndItsWholePath) {
  const std::string path = Copy("libanswer.so");
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so it is changed only around the load and
  // put back before the first ASSERT, which could leave the test early.
  fs::current_path(dir_);
  KestrumTaggedBlock* error = nullptr;
  const uint32_t id = KestrumLoadLibrary(u"./libanswer.so", &error);
  fs::current_path(before);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(error, nullptr);

  // A second handle to the module the export loaded, to compare the export's address with the one
  // dlsym gives. It is closed below so that it does not hold the module.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  void* address = KestrumGetSymbolAddress(id, "TestLibraryAnswer", &error);
  EXPECT_EQ(address, dlsym(handle, "TestLibraryAnswer"));
  EXPECT_EQ(reinterpret_cast<int (*)()>(address)(), 7);
  dlclose(handle);

  EXPECT_EQ(KestrumGetSymbolAddress(id, "NoSuchSymbol", &error), nullptr);
  EXPECT_EQ(error, nullptr) << "a missing symbol is no error";

  char16_t* reported = KestrumGetLibraryPath(id, &error);
  ASSERT_NE(reported, nullptr);
  EXPECT_EQ(std::u16string(reported), Wide(path)) << "the absolute path of a relative one";
  KestrumFree(reported);
  KestrumFreeLibrary(id, &error);
  EXPECT_EQ(error, nullptr);
}

TEST_F(Libraries, BadArgumentsAndUnknownIdsAreErrors) {
  // Gives the message a known wording for the check of record->Text() below.
  SetMessageText(kMessageCannotLoadLibrary, u"Cannot load dynamic library.");
  const std::string missing = dir_ + "/libmissing.so";
  KestrumTaggedBlock* error = nullptr;
  EXPECT_EQ(KestrumLoadLibrary(Wide(missing).c_str(), &error), 0u);
  ErrorRecordRef record = TakeError(error);
  ASSERT_TRUE(record);
  EXPECT_EQ(record.Code(), kErrorCannotLoadLibrary);
  EXPECT_EQ(record->Text(), String(u"Cannot load dynamic library."));
  ASSERT_NE(record->WideField("token"), nullptr);
  EXPECT_EQ(std::u16string(record->WideField("token")), Wide(missing));
  ASSERT_NE(record->subError, nullptr);
  EXPECT_EQ(record->subError->code, kErrorCodeWindows);
  SetMessageText(kMessageCannotLoadLibrary, nullptr);

  const uint32_t id = Load(Copy("libargs.so"));
  struct Case {
    const char* what;
    uint32_t id;
    const char* name;  // for the symbol lookup
    uint32_t code;
  };
  // The null name comes with a valid id, so only the argument check can fail in that row. The
  // other two rows have a good name and fail in LibraryOf, once for an id nobody registered and
  // once for 0, the value KestrumLoadLibrary returns on failure.
  const Case cases[] = {
      {"a null symbol name", id, nullptr, 0x1006b},
      {"an unknown id", 0x1ffffff0, "TestLibraryAnswer", kErrorNullReference},
      {"an id of no library", 0, "TestLibraryAnswer", kErrorNullReference},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KestrumGetSymbolAddress(c.id, c.name, &error), nullptr) << c.what;
    EXPECT_EQ(TakeError(error).Code(), c.code) << c.what;
    // The path export takes no name, so the row with the null name has nothing to ask of it.
    if (c.name == nullptr) continue;
    EXPECT_EQ(KestrumGetLibraryPath(c.id, &error), nullptr) << c.what;
    EXPECT_EQ(TakeError(error).Code(), c.code) << c.what;
  }
  EXPECT_EQ(KestrumLoadLibrary(nullptr, &error), 0u);
  EXPECT_EQ(TakeError(error).Code(), 0x1006bu);
  KestrumFreeLibrary(id, &error);
}

// A cut or damaged file is refused before it is mapped: the loader would
// map a cut file's segments past its end and the first touch of a missing
// page would end the process.
TEST_F(Libraries, ADamagedFileIsCode1AndTheProcessLives) {
  SetMessageText(kMessageCannotLoadLibrary, u"Cannot load dynamic library.");
  // Where the last loaded segment's bytes end: the debug sections after it
  // are no part of the image.
  uintmax_t end = 0;
  {
    std::FILE* library = std::fopen(KESTHUB_TEST_LIBRARY, "rb");
    ASSERT_NE(library, nullptr);
    Elf32_Ehdr header;
    ASSERT_EQ(std::fread(&header, sizeof header, 1, library), 1u);
    for (uint32_t i = 0; i < header.e_phnum; ++i) {
      Elf32_Phdr segment;
      // Program headers lie one after another from e_phoff, 32 bytes each in a 32-bit file, so
      // header 2 starts at e_phoff + 64.
      std::fseek(library, static_cast<long>(header.e_phoff + i * sizeof segment), SEEK_SET);
      ASSERT_EQ(std::fread(&segment, sizeof segment, 1, library), 1u);
      // The file size of the segment counts, not its size in memory, since zero-filled data has no
      // bytes in the file. A segment at offset 4096 with 512 file bytes ends at 4608; the largest
      // such end wins.
      if (segment.p_type == PT_LOAD) end = std::max<uintmax_t>(end, segment.p_offset + segment.p_filesz);
    }
    std::fclose(library);
  }
  // Shows that the scan found loaded segments, and keeps end / 2 well above the 52 bytes of the
  // ELF header, so that libhalf.so is cut behind its header and not within it.
  ASSERT_GT(end, 4096u);
  // The cuts go from deep in the image down to nothing: half the loaded bytes, all but the last
  // one, exactly the 32-bit ELF header (52 bytes), part of that header, and an empty file. The
  // last row has the right length for its text but no ELF content.
  struct Case {
    const char* name;
    uintmax_t keep;  // bytes of the library kept
    const char* text;  // or, when set, the file's whole content
  } const cases[] = {
      {"libhalf.so", end / 2, nullptr},
      {"libmost.so", end - 1, nullptr},
      {"libheader.so", 52, nullptr},
      {"libshort.so", 20, nullptr},
      {"libempty.so", 0, nullptr},
      {"libtext.so", 0, "not a library\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Copy(c.name);
    if (c.text != nullptr) {
      // Opening for writing empties the copy first, so the text becomes the whole file.
      FILE* file = std::fopen(path.c_str(), "w");
      ASSERT_NE(file, nullptr);
      std::fputs(c.text, file);
      std::fclose(file);
    } else {
      fs::resize_file(path, c.keep);
    }
    KestrumTaggedBlock* error = nullptr;
    EXPECT_EQ(KestrumLoadLibrary(Wide(path).c_str(), &error), 0u);
    const ErrorRecordRef record = TakeError(error);
    ASSERT_TRUE(record);
    EXPECT_EQ(record.Code(), kErrorCannotLoadLibrary);
    EXPECT_EQ(record->Text(), String(u"Cannot load dynamic library."));
    // The refusal must also leave nothing of the file loaded in the process.
    EXPECT_FALSE(Loaded(path));
  }
  SetMessageText(kMessageCannotLoadLibrary, nullptr);
}

TEST_F(Libraries, AFreedLibraryStaysLoadedUntilTheCollectorsEvent) {
  const std::string first = Copy("libfirst.so");
  const std::string second = Copy("libsecond.so");
  const uint32_t firstId = Load(first);
  const uint32_t secondId = Load(second);
  KestrumTaggedBlock* error = nullptr;
  // Removes the registry's reference, the only one here, so the object's destructor runs and
  // queues the module. The two frees are made in a known order because the unload order is checked
  // below.
  KestrumFreeLibrary(firstId, &error);
  KestrumFreeLibrary(secondId, &error);
  EXPECT_EQ(error, nullptr);

  EXPECT_EQ(KestrumGetSymbolAddress(firstId, "TestLibraryAnswer", &error), nullptr);
  EXPECT_EQ(TakeError(error).Code(), kErrorNullReference) << "the id is gone";
  EXPECT_TRUE(Loaded(first)) << "the module is not";
  EXPECT_TRUE(Loaded(second));
  EXPECT_TRUE(unloaded.empty());

  // Raises the collector's event on which the unloader lets its queued modules go; until then both
  // files are still loaded.
  GCCleanup();
  EXPECT_FALSE(Loaded(first));
  EXPECT_FALSE(Loaded(second));
  EXPECT_EQ(unloaded, (std::vector<std::string>{second, first})) << "the later freed first";
  EXPECT_EQ(DeferredLibraryUnloader::Instance()->Pending(), 0u);
}

TEST_F(Libraries, ALibraryObjectAnswersItsOwnInterfaceOnly) {
  // With a null owner and no registry entry, this reference is the only one, so the Reset below
  // destroys the object.
  ResultRef<LibraryObject> library = LibraryObject::Create(Wide(Copy("libown.so")).c_str(), nullptr);
  EXPECT_FALSE(library->GetInterface(Library::kInterfaceId).Empty());
  EXPECT_TRUE(library->GetInterface(0).Empty());
  EXPECT_TRUE(library->GetInterface(0x93462c26).Empty());
  EXPECT_EQ(library->GetMetaClass()->Id(), Library::kInterfaceId);
  library.Reset();
  GCCleanup();
  EXPECT_EQ(unloaded.size(), 0u) << "no reporter was set";
}

// --- The callback thunk pool ------------------------------------------------

struct Counter {
  uint32_t last = 0;
  uint32_t calls = 0;
};

// Stores the argument and returns it plus one, so a test can see both that the argument arrived
// and that the result came back through the thunk.
uint64_t CountCall(void* owner, uintptr_t argument, uintptr_t) noexcept {
  auto* counter = static_cast<Counter*>(owner);
  counter->last = static_cast<uint32_t>(argument);
  ++counter->calls;
  return argument + 1;
}

TEST(CallbackThunks, SlotsHoldTheThunkAndItsBinding) {
  Counter counter;
  CallbackThunkPool pool(&counter);
  ASSERT_TRUE(pool.HasMemory());
  const uintptr_t entry = pool.Allocate(&CountCall, 4);
  ASSERT_NE(entry, 0u);
  // The slot holds three instructions of five bytes, an opcode and a 32-bit operand each, at
  // offsets 0, 5 and 10. They end at 15, and the binding record follows at 16. The operands at 1,
  // 6 and 11 are unaligned, hence the memcpy.
  const uint8_t* slot = pool.Slot(0);
  uint32_t word = 0;
  EXPECT_EQ(slot[0], 0x68);
  std::memcpy(&word, slot + 1, 4);
  EXPECT_EQ(word, reinterpret_cast<uintptr_t>(slot + 16)) << "push of the binding record";
  EXPECT_EQ(slot[5], 0x68);
  std::memcpy(&word, slot + 6, 4);
  EXPECT_EQ(word, reinterpret_cast<uintptr_t>(ThunkReturnRoutine()));
  EXPECT_EQ(slot[10], 0xE9);
  // A near jump counts from the end of its own instruction, so the operand is target - (entry +
  // 15). With the entry at 0x1000 and the target at 0x5000 it would be 0x3FF1.
  std::memcpy(&word, slot + 11, 4);
  EXPECT_EQ(word, reinterpret_cast<uintptr_t>(ThunkEntryRoutine(ThunkEntry::kMemberCall)) -
                      entry - 15)
      << "relative to the thunk's end at its executable address";
  const auto* binding = reinterpret_cast<const CallbackBinding*>(slot + 16);
  EXPECT_EQ(binding->owner, &counter);
  EXPECT_EQ(binding->method, reinterpret_cast<uintptr_t>(&CountCall));
  EXPECT_EQ(binding->adjustment, 4);
  EXPECT_EQ(pool.Slot(1)[16 + 8], 0) << "free slots stay clear";
}

TEST(CallbackThunks, ABindingIsReusedAndThe33rdGetsNone) {
  Counter counter;
  CallbackThunkPool pool(&counter);
  const uintptr_t first = pool.Allocate(&CountCall, 0);
  // The same method with the same adjustment finds its old slot, so the count stays at 1.
  EXPECT_EQ(pool.Allocate(&CountCall, 0), first);
  EXPECT_EQ(pool.Count(), 1u);
  // Adjustment 0 already holds one slot, so 1 to 31 take the other 31 and fill the pool at 32.
  // Each value must differ, as an equal binding would take no new slot.
  for (int32_t adjustment = 1; adjustment < 32; ++adjustment) {
    EXPECT_NE(pool.Allocate(&CountCall, adjustment), 0u) << adjustment;
  }
  EXPECT_EQ(pool.Count(), 32u);
  EXPECT_EQ(pool.Allocate(&CountCall, 32), 0u);
  EXPECT_EQ(pool.Allocate(&CountCall, 5), pool.Allocate(&CountCall, 5)) << "still found";
}

TEST(CallbackThunks, ACallPassesItsFirstArgumentAndLeavesTheCallersStack) {
  Counter counter;
  CallbackThunkPool pool(&counter);
  const uintptr_t entry = pool.Allocate(&CountCall, 0);
  ASSERT_NE(entry, 0u);
  // The caller pushes 4 bytes and removes them itself, so the two stack pointers agree only if the
  // thunk takes off its own pushes and leaves the argument alone. A thunk that also popped the
  // argument would leave them 4 apart.
  uint32_t result = 0;
  uint32_t before = 0;
  uint32_t after = 0;
  // cdecl by hand: push the argument, call, remove it ourselves.
  asm volatile(
      "movl %%esp, %1\n\t"
      "pushl $41\n\t"
      "call *%3\n\t"
      "addl $4, %%esp\n\t"
      "movl %%esp, %2\n\t"
      : "=a"(result), "=&m"(before), "=&m"(after)
      : "r"(entry)
      : "ecx", "edx", "memory", "cc");
  // The pushed 41 reaches CountCall, whose 41 + 1 comes back in eax.
  EXPECT_EQ(result, 42u);
  EXPECT_EQ(counter.last, 41u);
  EXPECT_EQ(counter.calls, 1u);
  EXPECT_EQ(before, after);
  // And as the collector calls it.
  reinterpret_cast<void (*)(uint32_t)>(entry)(9);
  EXPECT_EQ(counter.last, 9u);
}

TEST(CallbackThunks, APoolWithoutExecutableMemoryAnswers0AndWritesNothing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address-space cap cannot be combined with asan";
#else
  // The address-space limit holds for a whole process, so it is set in a child and the other tests
  // keep their memory.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Counter counter;
    const rlimit cap{0, 0};  // every new mapping is refused
    setrlimit(RLIMIT_AS, &cap);
    // Fill what the arenas mapped before still hold.
    for (int i = 0; i < 100000 && ExecutableMemoryAlloc(1) != nullptr; ++i) {
    }
    // Built only after the loop has used up the executable memory still at hand, so that its own
    // request finds none.
    CallbackThunkPool pool(&counter);
    const bool ok = !pool.HasMemory() && pool.Allocate(&CountCall, 0) == 0 && pool.Count() == 0 &&
                    pool.Slot(0) == nullptr;
    // The verdict travels as the exit status. _exit skips the exit handlers and stream buffers the
    // child inherited from the test program.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // False when a signal ended the child, so a crash fails here before the exit status is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST(CallbackThunks, TheUnloadersThunkIsBound) {
  EXPECT_NE(DeferredLibraryUnloader::Instance()->Thunk(), 0u);
}

}  // namespace
}  // namespace Processor

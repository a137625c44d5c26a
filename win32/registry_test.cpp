#include "win32/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "win32/error.h"
#include "win32/test_folder.h"

// posix_spawn takes the environment as an argument, so the tests hand this one on. A writer
// process thereby gets the KESTHUB_REGISTRY that a test has set with setenv.
extern char** environ;

namespace {

// Copies the bytes, so the result outlives the buffer. A size of 0 gives an empty vector, which is
// how the empty REG_NONE value compares equal to its case.
std::vector<BYTE> Bytes(const void* data, size_t size) {
  const auto* p = static_cast<const BYTE*>(data);
  return std::vector<BYTE>(p, p + size);
}

// N is deduced from the literal and counts its NUL: u"hello" has N = 6 and gives 12 bytes. A
// string stored without its NUL has to be built with Bytes and an explicit size instead.
template <size_t N>
std::vector<BYTE> TextBytes(const char16_t (&text)[N]) {
  return Bytes(text, N * 2);  // with the literal's NUL
}

// Widens char by char without decoding, which is right for ASCII only; a UTF-8 sequence would
// become one wrong unit for each of its bytes.
std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Every test runs against a store of its own in a fresh temporary folder.
class Registry : public ::testing::Test {
 protected:
  // Runs while place_ is still alive, so the handles are closed before the temporary store's owner
  // is destroyed. The results are ignored, since some handles name keys the test has deleted.
  void TearDown() override {
    for (HKEY key : open_) RegCloseKey(key);
  }

  // The handle belongs to the fixture. A test that closes it early must also take it off open_, or
  // TearDown closes it a second time. On failure the test is marked as failed but runs on with a
  // null handle.
  HKEY Create(HKEY parent, const char16_t* path, DWORD* disposition = nullptr) {
    HKEY key = nullptr;
    EXPECT_EQ(
        RegCreateKeyExW(parent, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, disposition),
        static_cast<LONG>(ERROR_SUCCESS));
    open_.push_back(key);
    return key;
  }
  // Unlike Create, hands the error code back unchecked, because many tests expect the open to
  // fail. Only a handle that was really opened joins open_, so *key may hold anything after a
  // failure.
  LONG Open(HKEY parent, const char16_t* path, REGSAM access, HKEY* key) {
    LONG e = RegOpenKeyExW(parent, path, 0, access, key);
    if (e == ERROR_SUCCESS) open_.push_back(*key);
    return e;
  }
  // A failed ASSERT returns from this helper only, so the calling test is marked as failed but
  // carries on.
  void SetDword(HKEY key, const char16_t* name, DWORD value) {
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4),
              static_cast<LONG>(ERROR_SUCCESS));
  }
  // `length` goes in as the buffer's room with the NUL and comes out as the characters without it,
  // which is why it can size the string directly. A failure gives an empty string, and `error`
  // tells why.
  std::u16string EnumKey(HKEY key, DWORD index, LONG* error = nullptr) {
    WCHAR name[REG_MAX_KEY_NAME + 1];
    DWORD length = REG_MAX_KEY_NAME + 1;
    LONG e = RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (error != nullptr) *error = e;
    return e == ERROR_SUCCESS ? std::u16string(name, length) : std::u16string();
  }
  // Same contract as EnumKey. An empty result is also what a value with an empty name would give,
  // so a caller looking for the end must ask for `error`.
  std::u16string EnumValueName(HKEY key, DWORD index, LONG* error = nullptr) {
    std::vector<WCHAR> name(REG_MAX_VALUE_NAME + 1);
    DWORD length = static_cast<DWORD>(name.size());
    LONG e = RegEnumValueW(key, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (error != nullptr) *error = e;
    return e == ERROR_SUCCESS ? std::u16string(name.data(), length) : std::u16string();
  }
  bool StoreExists() const { return std::filesystem::exists(path_); }

  // The store's folder is made by the store itself.
  Win32Testing::TemporaryRegistry place_{"kesthub-reg", "store/registry.db"};
  // Both are taken from place_ and so must stay declared after it: members are initialised in the
  // order of declaration.
  const std::string dir_ = place_.Dir();
  const std::string path_ = place_.Store();
  // Handles that TearDown still has to close.
  std::vector<HKEY> open_;
};

// Typed LONG, as the Reg* functions answer, so comparing with it needs no cast; the other error
// codes are cast where they are compared.
constexpr LONG kOk = ERROR_SUCCESS;

// Type and bytes must come back exactly as given, with nothing checked or completed by type: the
// bare REG_SZ stays at 6 bytes without gaining a NUL, and a type number without a name is kept.
// The REG_MULTI_SZ is 18 bytes because "one", NUL, "two", NUL and the literal's own NUL make 9
// characters.
TEST_F(Registry, EveryTypeRoundTrips) {
  const DWORD dword = 0xA1B2C3D4u;
  const ULONGLONG qword = 0x0102030405060708ull;
  const BYTE binary[] = {0x00, 0xFF, 0x10, 0x00, 0x7F};
  struct Case {
    const char* what;
    const char16_t* name;
    DWORD type;
    std::vector<BYTE> data;
  } cases[] = {
      {"REG_SZ", u"Text", REG_SZ, TextBytes(u"hello")},
      {"REG_SZ without NUL", u"Bare", REG_SZ, Bytes(u"abc", 6)},
      {"REG_EXPAND_SZ", u"Path", REG_EXPAND_SZ, TextBytes(u"%HOME%\\lib")},
      {"REG_BINARY", u"Blob", REG_BINARY, Bytes(binary, sizeof binary)},
      {"REG_DWORD", u"Count", REG_DWORD, Bytes(&dword, 4)},
      {"REG_MULTI_SZ", u"List", REG_MULTI_SZ, Bytes(u"one\0two\0", 18)},
      {"REG_QWORD", u"Big", REG_QWORD, Bytes(&qword, 8)},
      {"REG_NONE, empty", u"Nothing", REG_NONE, {}},
      {"default value", u"", REG_SZ, TextBytes(u"default")},
      {"unknown type", u"Odd", 0x12345u, Bytes(binary, 3)},
  };
  HKEY key = Create(HKEY_LOCAL_MACHINE, u"Software\\Types");
  // The REG_NONE case passes an empty vector, whose data() may be null. Setting must accept a null
  // pointer when the size is 0.
  for (const auto& c : cases) {
    ASSERT_EQ(
        RegSetValueExW(key, c.name, 0, c.type, c.data.data(), static_cast<DWORD>(c.data.size())),
        kOk)
        << c.what;
  }
  // Read back through a second handle, as another caller would.
  HKEY again = nullptr;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\Types", KEY_READ, &again), kOk);
  // The buffer exceeds the largest case, the 22 bytes of the REG_EXPAND_SZ text. Size and type are
  // set afresh on each pass: the call overwrites the size, and 0xDEAD would show up if the type
  // were left unwritten.
  for (const auto& c : cases) {
    BYTE buffer[64] = {};
    DWORD size = sizeof buffer;
    DWORD type = 0xDEAD;
    ASSERT_EQ(RegQueryValueExW(again, c.name, nullptr, &type, buffer, &size), kOk) << c.what;
    EXPECT_EQ(type, c.type) << c.what;
    EXPECT_EQ(Bytes(buffer, size), c.data) << c.what;
  }
  // Null names the default value as "" does.
  DWORD size = 0;
  // With no buffer the call answers success and the size needed, here 16 bytes: seven letters and
  // a NUL.
  EXPECT_EQ(RegQueryValueExW(again, nullptr, nullptr, nullptr, nullptr, &size), kOk);
  EXPECT_EQ(size, sizeof u"default");
}

// The text is 13 letters and a NUL, so 28 bytes is the size that each query of this value must
// report, whether it is asked without a buffer or with one that is too small.
TEST_F(Registry, SizeOnlyQueryAndMoreData) {
  HKEY key = Create(HKEY_CURRENT_USER, u"Software\\Sizes");
  const auto text = TextBytes(u"configuration");
  ASSERT_EQ(RegSetValueExW(key, u"Name", 0, REG_SZ, text.data(), static_cast<DWORD>(text.size())),
            kOk);

  DWORD size = 0;
  DWORD type = 0;
  ASSERT_EQ(RegQueryValueExW(key, u"Name", nullptr, &type, nullptr, &size), kOk);
  EXPECT_EQ(size, text.size());
  EXPECT_EQ(type, REG_SZ);

  // A known fill, so that any byte written into the 8-byte buffer would show. A value that does
  // not fit leaves the buffer alone but still reports its size and type.
  BYTE small[8];
  std::memset(small, 0xAB, sizeof small);
  size = sizeof small;
  type = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, &type, small, &size),
            static_cast<LONG>(ERROR_MORE_DATA));
  EXPECT_EQ(size, text.size());
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(Bytes(small, sizeof small), std::vector<BYTE>(sizeof small, 0xAB)) << "no partial data";

  // `size` still holds the 28 that the failed call reported. This is the usual pattern of callers:
  // ask, allocate, ask again.
  std::vector<BYTE> exact(size);
  EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, nullptr, exact.data(), &size), kOk);
  EXPECT_EQ(exact, text);

  // Enumeration reports sizes the same way.
  WCHAR name[16];
  // The name fits in 16 characters here and only the 2 bytes for the data are too few, so the
  // error comes from the data alone. The second call below turns this round: no data is asked for
  // and the name is what does not fit.
  DWORD nameLength = 16;
  size = 2;
  EXPECT_EQ(RegEnumValueW(key, 0, name, &nameLength, nullptr, &type, small, &size),
            static_cast<LONG>(ERROR_MORE_DATA));
  EXPECT_EQ(size, text.size());
  nameLength = 4;  // "Name" needs 5 with its NUL
  EXPECT_EQ(RegEnumValueW(key, 0, name, &nameLength, nullptr, nullptr, nullptr, nullptr),
            static_cast<LONG>(ERROR_MORE_DATA));

  EXPECT_EQ(RegQueryValueExW(key, u"Missing", nullptr, nullptr, nullptr, &size),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  // A buffer without a size is refused, as nothing says how much may be written to it.
  EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, nullptr, small, nullptr),
            static_cast<LONG>(ERROR_INVALID_PARAMETER));
}

// Lookup goes by the folded name while the stored name keeps its first spelling, for keys and for
// values alike.
TEST_F(Registry, NamesCompareWithoutCaseAndKeepTheirCase) {
  HKEY software = Create(HKEY_LOCAL_MACHINE, u"Software");
  Create(software, u"\u00C4BC");  // "ÄBC"
  HKEY lower = nullptr;
  ASSERT_EQ(Open(software, u"\u00E4bc", KEY_ALL_ACCESS, &lower), kOk);  // "äbc"
  EXPECT_EQ(EnumKey(software, 0), u"\u00C4BC");

  DWORD disposition = 0;
  // Both components differ in case from the stored ones, so the whole path has to be folded, not
  // just its last part. The disposition shows that no second key was made beside the first.
  Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\\u00E4BC", &disposition);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  // Full folding: "STRASSE" and "straße" name one key.
  Create(software, u"STRASSE");
  // The sharp s folds to "ss", so six characters match seven. Comparing lengths first, or folding
  // one character to one character, would make a second key here.
  Create(software, u"stra\u00DFe", &disposition);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

  SetDword(lower, u"\u00C4Value", 1);
  SetDword(lower, u"\u00E4VALUE", 2);  // the same value: its name keeps the first case
  EXPECT_EQ(EnumValueName(lower, 0), u"\u00C4Value");
  LONG e = 0;
  // Index 1 lies past the end, which proves that the second SetDword replaced the value instead of
  // adding one.
  EnumValueName(lower, 1, &e);
  EXPECT_EQ(e, static_cast<LONG>(ERROR_NO_MORE_ITEMS));
  DWORD data = 0;
  DWORD size = 4;
  EXPECT_EQ(RegQueryValueExW(lower, u"\u00E4value", nullptr, nullptr,
                             reinterpret_cast<BYTE*>(&data), &size),
            kOk);
  EXPECT_EQ(data, 2u);
}

// Short ASCII names are folded without the Unicode tables: they must meet
// every other name exactly as the tables fold it, both ways round, for
// values read and for keys opened.
TEST_F(Registry, AsciiNamesFoldAsTheUnicodeTablesDo) {
  // `stored` is used both as a key name and as a value name, then looked up as `asked`. `same`
  // says whether both lookups must succeed or both must give ERROR_FILE_NOT_FOUND.
  struct Case {
    const char16_t* stored;
    const char16_t* asked;
    bool same;
  };
  // The punctuation pairs differ by 0x20, just as "A" and "a" do: "@" is 0x40 and "`" is 0x60, "["
  // is 0x5B and "{" is 0x7B. Folding by that bit without an exact A to Z range check would make
  // them equal.
  const Case cases[] = {
      {u"ANSWER", u"answer", true},
      {u"answer", u"AnSwEr", true},
      {u"\u212Aelvin", u"kelvin", true},  // KELVIN SIGN folds to "k"
      {u"kelvin", u"\u212AELVIN", true},
      {u"\u017Fize", u"SIZE", true},  // LONG S folds to "s"
      {u"stra\u00DFe", u"STRASSE", true},  // folds longer than it is
      {u"@", u"`", false},  // each just beside A-Z ...
      {u"[", u"{", false},  // ... and beside a-z
      {u"^_", u"~\u007F", false},
      {u"Z9", u"z9", true},
      {u"a", u"\u00E1", false},
      // Longer than a name folded in place.
      {u"A-NAME-OF-EIGHTY-CHARACTERS-0123456789-0123456789-0123456789-0123456789-012345678",
       u"a-name-of-eighty-characters-0123456789-0123456789-0123456789-0123456789-012345678", true},
  };
  HKEY top = Create(HKEY_CURRENT_USER, u"Folding");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string what = "case " + std::to_string(i);
    HKEY key = Create(top, c.stored);
    SetDword(key, c.stored, 7);
    DWORD data = 0;
    DWORD size = 4;
    const LONG read = RegQueryValueExW(key, c.asked, nullptr, nullptr,
                                       reinterpret_cast<BYTE*>(&data), &size);
    EXPECT_EQ(read, c.same ? kOk : static_cast<LONG>(ERROR_FILE_NOT_FOUND)) << what;
    if (c.same) {
      EXPECT_EQ(data, 7u) << what;
    }
    HKEY opened = nullptr;
    EXPECT_EQ(Open(top, c.asked, KEY_READ, &opened),
              c.same ? kOk : static_cast<LONG>(ERROR_FILE_NOT_FOUND))
        << what;
    // Key and value go before the next case, because neighbouring cases fold alike: a left-over
    // "ANSWER" would be opened again by "answer", keep its first spelling and hide what that case
    // is for.
    ASSERT_EQ(RegDeleteValueW(key, c.stored), kOk) << what;
    ASSERT_EQ(RegDeleteKeyW(top, c.stored), kOk) << what;
  }
}

// Callers commonly empty a key by counting its entries and deleting from the last index down. That
// works only if removing the entry at i leaves the indexes below i where they were.
TEST_F(Registry, EnumerationIsStableWhileDeletingDownwards) {
  HKEY parent = Create(HKEY_CURRENT_USER, u"Software\\Many");
  const std::vector<std::u16string> created = {u"delta", u"Alpha", u"charlie", u"Echo", u"bravo"};
  // The same names are given to sub-keys and to values, so the two orders can be told apart: index
  // 0 must be "Alpha" among the sub-keys but "delta" among the values.
  for (const auto& name : created) {
    HKEY child = Create(parent, name.c_str());
    SetDword(child, u"x", 1);
    SetDword(parent, name.c_str(), 0);
  }
  // Sub-keys by name without case, values as created.
  const std::vector<std::u16string> sorted = {u"Alpha", u"bravo", u"charlie", u"delta", u"Echo"};
  DWORD subKeys = 0, values = 0, maxName = 0;
  ASSERT_EQ(RegQueryInfoKeyW(parent, nullptr, nullptr, nullptr, &subKeys, &maxName, nullptr,
                             &values, nullptr, nullptr, nullptr, nullptr),
            kOk);
  ASSERT_EQ(subKeys, 5u);
  EXPECT_EQ(values, 5u);
  // The longest sub-key name is "charlie" with 7 characters; the NUL is not counted.
  EXPECT_EQ(maxName, 7u);
  for (DWORD i = 0; i < subKeys; ++i) {
    EXPECT_EQ(EnumKey(parent, i), sorted[i]) << "sub-key " << i;
    EXPECT_EQ(EnumValueName(parent, i), created[i]) << "value " << i;
  }

  // The index is unsigned, so it is tested before it is lowered: the body sees 4 down to 0, and
  // the loop ends before a wrapped index could be used.
  for (DWORD i = subKeys; i-- > 0;) {
    const std::u16string name = EnumKey(parent, i);
    ASSERT_EQ(name, sorted[i]) << "index " << i << " moved while deleting";
    // A key with values is deleted once it has no sub-keys.
    ASSERT_EQ(RegDeleteKeyW(parent, name.c_str()), kOk);
    // The value at i is the last one left in creation order, so its deletion moves no other value,
    // just as with the sub-key above.
    ASSERT_EQ(RegDeleteValueW(parent, EnumValueName(parent, i).c_str()), kOk);
  }
  LONG e = 0;
  EnumKey(parent, 0, &e);
  EXPECT_EQ(e, static_cast<LONG>(ERROR_NO_MORE_ITEMS));
  EnumValueName(parent, 0, &e);
  EXPECT_EQ(e, static_cast<LONG>(ERROR_NO_MORE_ITEMS));
}

// An enumeration goes on from where it stopped by seeking past its last
// entry; a change before that entry, by this thread or another, must still
// move the later indexes as a count from the first would.
TEST_F(Registry, EnumerationCountsAfreshWhenEntriesComeAndGo) {
  // The lists hold what indexes 2 and up give after the change. Keys start as b, d, f, h; adding
  // "a" makes a, b, d, f, h, so index 2 is "d" again. Making the value "b" anew gives d, f, h, b,
  // so "h" and "b" follow. Deleting leaves d, f, h in both, with only "h" from index 2.
  struct Case {
    const char* what;
    bool otherThread;
    bool add;  // else delete
    std::vector<std::u16string> keysFrom2, valuesFrom2;
  } cases[] = {
      {"this thread adds", false, true, {u"d", u"f", u"h"}, {u"h", u"b"}},
      {"this thread deletes", false, false, {u"h"}, {u"h"}},
      {"another thread adds", true, true, {u"d", u"f", u"h"}, {u"h", u"b"}},
      {"another thread deletes", true, false, {u"h"}, {u"h"}},
  };
  int round = 0;
  for (const auto& c : cases) {
    // A parent of its own for each case, so no entries are left over from the case before.
    HKEY parent = Create(HKEY_CURRENT_USER, Ascii("Moving\\" + std::to_string(round++)).c_str());
    for (const char16_t* name : {u"b", u"d", u"f", u"h"}) {
      RegCloseKey(Create(parent, name));
      // The handle just closed is the last one Create recorded; it must come off the list or
      // TearDown would close it again.
      open_.pop_back();
      SetDword(parent, name, 1);
    }
    // These reads are needed for more than their checks: they bring both enumerations to index 1,
    // so the reads from index 2 have a position to go on from. Without them a stale position could
    // not show.
    ASSERT_EQ(EnumKey(parent, 0), u"b") << c.what;
    ASSERT_EQ(EnumKey(parent, 1), u"d") << c.what;
    ASSERT_EQ(EnumValueName(parent, 0), u"b") << c.what;
    ASSERT_EQ(EnumValueName(parent, 1), u"d") << c.what;
    // Results are not checked here, since a step that failed would show as a wrong list below.
    auto change = [&] {
      // Adding: a key sorting first; the first value made again, so it
      // moves to the end. Deleting: the first key and the first value.
      if (c.add) {
        HKEY added = nullptr;
        RegCreateKeyExW(parent, u"a", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &added, nullptr);
        RegCloseKey(added);
      } else {
        RegDeleteKeyW(parent, u"b");
      }
      RegDeleteValueW(parent, u"b");
      if (c.add) {
        const DWORD one = 1;
        RegSetValueExW(parent, u"b", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4);
      }
    };
    if (c.otherThread) {
      // Joined at once, so the change is complete before the enumeration goes on. What differs
      // from the other branch is the connection: the change comes through the new thread's own,
      // and this thread's must notice it.
      std::thread(change).join();
    } else {
      change();
    }
    std::vector<std::u16string> keys, values;
    LONG e = kOk;
    // Reads until the first error. The check after the loop makes sure this was the end of the
    // entries and not some other failure that cut the list short.
    for (DWORD i = 2; e == kOk; ++i) {
      std::u16string name = EnumKey(parent, i, &e);
      if (e == kOk) keys.push_back(name);
    }
    EXPECT_EQ(e, static_cast<LONG>(ERROR_NO_MORE_ITEMS)) << c.what;
    e = kOk;
    for (DWORD i = 2; e == kOk; ++i) {
      std::u16string name = EnumValueName(parent, i, &e);
      if (e == kOk) values.push_back(name);
    }
    EXPECT_EQ(e, static_cast<LONG>(ERROR_NO_MORE_ITEMS)) << c.what;
    EXPECT_EQ(keys, c.keysFrom2) << c.what;
    EXPECT_EQ(values, c.valuesFrom2) << c.what;
  }
}

// The tree read for export: parents before children, siblings by folded
// name even where one name begins another ("a" and its sub-key before "ab"),
// values in their order, from one snapshot.
TEST_F(Registry, TreeReadGivesKeysDepthFirstInEnumerationOrder) {
  HKEY top = Create(HKEY_CURRENT_USER, u"Tree");
  // "a\c" comes before "a" on purpose: it creates "a" as a missing parent, and the later "a"
  // merely opens it. The creation order is thus unlike the expected order.
  for (const char16_t* path : {u"ab", u"a\\c", u"B", u"a"}) {
    RegCloseKey(Create(top, path));
    open_.pop_back();
  }
  HKEY a = Create(top, u"a");
  SetDword(a, u"second", 2);
  SetDword(a, u"First", 1);
  // Carries the visitor's results and its stopping rule through the context pointer. A negative
  // stopAfter lets the read run to its end.
  struct Seen {
    std::vector<std::u16string> paths;
    std::vector<std::u16string> valuesOfA;
    int stopAfter = -1;
  };
  // Captures nothing, so it converts to the plain function pointer the call takes.
  auto visit = [](void* context, LPCWSTR path, const KESTHUB_REG_TREE_VALUE* values,
                  DWORD count) -> BOOL {
    auto* seen = static_cast<Seen*>(context);
    seen->paths.emplace_back(path);
    if (std::u16string(path) == u"a") {
      for (DWORD i = 0; i < count; ++i) seen->valuesOfA.emplace_back(values[i].name);
    }
    // With stopAfter = 2 the first key gives 1 < 2 and the read goes on; the second gives 2 < 2,
    // which is false, and the read ends with ERROR_OPERATION_ABORTED after exactly two visits.
    return seen->stopAfter < 0 || static_cast<int>(seen->paths.size()) < seen->stopAfter;
  };
  Seen seen;
  ASSERT_EQ(KesthubRegReadTreeW(top, visit, &seen), kOk);
  EXPECT_EQ(seen.paths, (std::vector<std::u16string>{u"", u"a", u"a\\c", u"ab", u"B"}));
  EXPECT_EQ(seen.valuesOfA, (std::vector<std::u16string>{u"second", u"First"}));

  Seen stopped;
  stopped.stopAfter = 2;
  EXPECT_EQ(KesthubRegReadTreeW(top, visit, &stopped), static_cast<LONG>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(stopped.paths.size(), 2u);
  // The right to set values does not include reading, so the tree read refuses this handle
  // although its key exists.
  HKEY writeOnly = nullptr;
  ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Tree", KEY_SET_VALUE, &writeOnly), kOk);
  EXPECT_EQ(KesthubRegReadTreeW(writeOnly, visit, &stopped),
            static_cast<LONG>(ERROR_ACCESS_DENIED));
}

// The tree read against a walk by enumeration, on a tree whose keys and
// values were made among many unrelated ones and not in name order, so that
// each level's rows are scattered through the store's indexes; and again on
// a store whose values' order index was dropped behind the open connection.
TEST_F(Registry, TreeReadMatchesAWalkByEnumerationOnAScatteredTree) {
  HKEY top = Create(HKEY_CURRENT_USER, u"Scatter");
  HKEY other = Create(HKEY_CURRENT_USER, u"Other");
  int made = 0;
  // Each round adds a key with a sub-key, a value in that sub-key and a value in `other`. `made`
  // counts on across calls, so the names do not repeat and every round really adds rows.
  const auto unrelated = [&](int count) {
    for (int j = 0; j < count; ++j) {
      HKEY key = Create(other, Ascii("x" + std::to_string(made++) + "\\y").c_str());
      SetDword(key, u"v", 1);
      SetDword(other, Ascii("o" + std::to_string(made)).c_str(), 2);
    }
  };
  // 7 and 30 share no factor, so the thirty steps give k0 to k29 once each. The amount of
  // unrelated rows between them changes with i, which spreads the tree's rows unevenly.
  for (int i = 0; i < 30; ++i) {
    // Names made out of order: 0, 7, 14, ... modulo 30.
    const std::string name = "k" + std::to_string((i * 7) % 30);
    HKEY key = Create(top, Ascii(name).c_str());
    unrelated(i % 3 == 0 ? 12 : 1);
    if (i % 4 == 0) {
      // "b" is made before "A", so an order by name would differ from the order of creation that
      // values must have.
      SetDword(key, u"b", static_cast<DWORD>(i));
      SetDword(key, u"A", static_cast<DWORD>(i));
    }
    if (i % 5 == 0) {
      // One path makes two keys, "z" and "z\deep", and "m" is made after them although it sorts
      // first. This happens for i = 0, 5, 10, 15, 20 and 25: six times three keys.
      HKEY deeper = Create(key, u"z\\deep");
      SetDword(deeper, u"d", static_cast<DWORD>(i));
      RegCloseKey(Create(key, u"m"));
      open_.pop_back();
    }
    unrelated(i % 2 == 0 ? 10 : 0);
  }
  SetDword(top, u"at the top", 9);

  using Entry = std::pair<std::u16string, std::vector<std::pair<std::u16string, DWORD>>>;
  std::vector<Entry> walked;
  // A std::function, because the walk calls itself by name. It records a key before going into its
  // sub-keys, which is the depth-first order the tree read must match. An ASSERT inside returns
  // from the current level only, so the count after the walk catches one that ended early.
  const std::function<void(HKEY, const std::u16string&)> walk = [&](HKEY key,
                                                                   const std::u16string& path) {
    Entry entry{path, {}};
    LONG e = kOk;
    for (DWORD i = 0;; ++i) {
      std::vector<WCHAR> name(REG_MAX_VALUE_NAME + 1);
      DWORD length = static_cast<DWORD>(name.size()), data = 0, size = 4;
      // Four bytes are enough as this tree holds DWORDs only. A larger value would end the loop
      // with ERROR_MORE_DATA and fail the check after it.
      e = RegEnumValueW(key, i, name.data(), &length, nullptr, nullptr,
                        reinterpret_cast<BYTE*>(&data), &size);
      if (e != kOk) break;
      entry.second.emplace_back(std::u16string(name.data(), length), data);
    }
    ASSERT_EQ(e, static_cast<LONG>(ERROR_NO_MORE_ITEMS));
    walked.push_back(std::move(entry));
    for (DWORD i = 0;; ++i) {
      const std::u16string name = EnumKey(key, i, &e);
      if (e != kOk) break;
      HKEY child = nullptr;
      // Opened directly and closed after the visit instead of through Open, so handles are held
      // only for the keys on the current path.
      ASSERT_EQ(RegOpenKeyExW(key, name.c_str(), 0, KEY_READ, &child), kOk);
      walk(child, path.empty() ? name : path + u"\\" + name);
      RegCloseKey(child);
    }
    ASSERT_EQ(e, static_cast<LONG>(ERROR_NO_MORE_ITEMS));
  };
  walk(top, u"");
  // The top key, the thirty k keys and six times the three deeper ones: 49. This guards the
  // comparison below, which two equally incomplete lists would pass.
  ASSERT_EQ(walked.size(), 1u + 30u + 6u * 3u);

  auto visit = [](void* context, LPCWSTR path, const KESTHUB_REG_TREE_VALUE* values,
                  DWORD count) -> BOOL {
    Entry entry{path, {}};
    for (DWORD i = 0; i < count; ++i) {
      DWORD data = 0;
      // Copied rather than read through a cast pointer, since nothing here promises that the bytes
      // are aligned. A size other than 4 leaves 0, which differs from what the walk read unless
      // that was 0 too.
      if (values[i].size == 4) std::memcpy(&data, values[i].data, 4);
      entry.second.emplace_back(values[i].name, data);
    }
    static_cast<std::vector<Entry>*>(context)->push_back(std::move(entry));
    return TRUE;
  };
  std::vector<Entry> read;
  ASSERT_EQ(KesthubRegReadTreeW(top, visit, &read), kOk);
  EXPECT_EQ(read, walked);

  sqlite3* db = nullptr;
  // A separate connection, so the store's own stays open and meets the changed schema on its next
  // read. The index may make reading faster, but the result must not depend on it.
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "DROP INDEX vals_in_order", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // The visitor appends, so the first result has to go before the second read.
  read.clear();
  ASSERT_EQ(KesthubRegReadTreeW(top, visit, &read), kOk);
  EXPECT_EQ(read, walked);
}

TEST_F(Registry, DeleteIsRefusedForRootsAndKeysWithSubKeys) {
  HKEY tree = Create(HKEY_LOCAL_MACHINE, u"Software\\Tree\\Leaf");
  SetDword(tree, u"kept", 7);
  HKEY rootHandle = nullptr;
  // An empty path and a null path both open the base key itself. The handles differ from the
  // predefined ones but name the same roots, so deleting through them must be refused as well.
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"", KEY_ALL_ACCESS, &rootHandle), kOk);
  HKEY userRoot = nullptr;
  ASSERT_EQ(Open(HKEY_CURRENT_USER, nullptr, KEY_ALL_ACCESS, &userRoot), kOk);
  struct Case {
    const char* what;
    HKEY key;
    const char16_t* subKey;
    bool ex;
  } cases[] = {
      {"HKLM, empty", HKEY_LOCAL_MACHINE, u"", false},
      {"HKLM, null", HKEY_LOCAL_MACHINE, nullptr, false},
      {"HKLM, backslash only", HKEY_LOCAL_MACHINE, u"\\", false},
      {"HKCU, empty", HKEY_CURRENT_USER, u"", false},
      {"HKLM, Ex form", HKEY_LOCAL_MACHINE, u"", true},
      {"handle opened on HKLM", rootHandle, u"", false},
      {"handle opened on HKCU", userRoot, nullptr, true},
      {"key with a sub-key", HKEY_LOCAL_MACHINE, u"Software\\Tree", false},
      {"key with a sub-key, Ex form", HKEY_LOCAL_MACHINE, u"Software", true},
  };
  for (const auto& c : cases) {
    // The 64-bit view flag does not change the answer: the Ex form refuses the same keys as the
    // plain one.
    LONG e = c.ex ? RegDeleteKeyExW(c.key, c.subKey, KEY_WOW64_64KEY, 0)
                  : RegDeleteKeyW(c.key, c.subKey);
    EXPECT_EQ(e, static_cast<LONG>(ERROR_ACCESS_DENIED)) << c.what;
  }
  DWORD value = 0;
  DWORD size = 4;
  EXPECT_EQ(
      RegQueryValueExW(tree, u"kept", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
      kOk)
      << "the tree survives every refused delete";
  // Goes from the bottom up. "Software\Tree" was refused while it had a sub-key and can be deleted
  // once "Leaf" is gone, here under another spelling.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Tree\\Leaf"), kOk);
  EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"software\\tree", 0, 0), kOk);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Tree"),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Registry, HandleOfDeletedKeyAnswersKeyDeleted) {
  HKEY key = Create(HKEY_CURRENT_USER, u"Software\\Gone");
  SetDword(key, u"v", 1);
  ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Gone"), kOk);
  DWORD size = 0;
  // The handle itself is still valid, so the answer is ERROR_KEY_DELETED and not
  // ERROR_INVALID_HANDLE. Reading, writing and creating below the key must agree on this.
  EXPECT_EQ(RegQueryValueExW(key, u"v", nullptr, nullptr, nullptr, &size),
            static_cast<LONG>(ERROR_KEY_DELETED));
  DWORD value = 2;
  EXPECT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4),
            static_cast<LONG>(ERROR_KEY_DELETED));
  HKEY child = nullptr;
  EXPECT_EQ(RegCreateKeyExW(key, u"child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr),
            static_cast<LONG>(ERROR_KEY_DELETED));
  // A key made again under the same name is a new key, not the old handle's.
  Create(HKEY_CURRENT_USER, u"Software\\Gone");
  // The handle holds the old key's row id, and ids are not reused, so the new key of the same name
  // stays out of its reach. A handle that held the path would find the new key here.
  EXPECT_EQ(RegQueryValueExW(key, u"v", nullptr, nullptr, nullptr, &size),
            static_cast<LONG>(ERROR_KEY_DELETED));
  // A handle opened on the key itself deletes it with an empty path.
  HKEY again = Create(HKEY_CURRENT_USER, u"Software\\Gone");
  // The same form that is refused for a root: with an empty path the key to delete is the handle's
  // own.
  EXPECT_EQ(RegDeleteKeyW(again, u""), kOk);
  HKEY none = nullptr;
  EXPECT_EQ(Open(HKEY_CURRENT_USER, u"Software\\Gone", KEY_READ, &none),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Registry, CreateMakesMissingParentsAndReadsCreateNothing) {
  HKEY key = nullptr;
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\Tolvend", KEY_READ, &key),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  // A failed open leaves the caller's handle as it was, here still null.
  EXPECT_EQ(key, nullptr);
  LONG e = 0;
  EnumKey(HKEY_LOCAL_MACHINE, 0, &e);
  EXPECT_EQ(e, static_cast<LONG>(ERROR_NO_MORE_ITEMS));
  DWORD subKeys = 99;
  // A root answers even though no store file exists yet: it counts as an empty key, not as an
  // error.
  EXPECT_EQ(RegQueryInfoKeyW(HKEY_CURRENT_USER, nullptr, nullptr, nullptr, &subKeys, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            kOk);
  EXPECT_EQ(subKeys, 0u);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software"),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(StoreExists()) << "reads and failed deletes leave no store behind";

  DWORD disposition = 0;
  // An empty path names the base itself, and a root is always there, so this create has nothing to
  // write and must not make the file either.
  Create(HKEY_LOCAL_MACHINE, u"", &disposition);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  EXPECT_FALSE(StoreExists());
  Create(HKEY_LOCAL_MACHINE, u"Software\\Tolvend\\CommonComponents", &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  ASSERT_TRUE(StoreExists());
  // The mask leaves only the read, write and execute bits to compare; the result must be exactly
  // 0600.
  EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
      << "only its user reads the store";
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\Tolvend", KEY_READ, &key), kOk);
  EXPECT_EQ(EnumKey(key, 0), u"CommonComponents");
  // HKEY_CURRENT_USER is a tree of its own.
  HKEY other = nullptr;
  EXPECT_EQ(Open(HKEY_CURRENT_USER, u"Software\\Tolvend", KEY_READ, &other),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Registry, RemovedStoreIsFollowed) {
  Create(HKEY_LOCAL_MACHINE, u"Software\\Old");
  // In write-ahead mode the database can consist of all three files, so all are removed. Removing
  // one that is not there is no error for std::filesystem::remove.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_ + suffix);
  HKEY key = nullptr;
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\Old", KEY_READ, &key),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  Create(HKEY_LOCAL_MACHINE, u"Software\\New");
  EXPECT_TRUE(StoreExists());
  // The first entry comes from the new file. Together with the failed open above it shows that the
  // thread's connection does not stay on the removed file.
  EXPECT_EQ(EnumKey(HKEY_LOCAL_MACHINE, 0), u"Software");
}

TEST_F(Registry, HandlesKeepTheRightsTheyWereOpenedWith) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, u"Software\\Rights");
  SetDword(key, u"v", 1);
  HKEY reader = nullptr;
  // A second handle on the same key. Rights belong to the handle, so `key` can still write while
  // this one cannot.
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\Rights", KEY_READ, &reader), kOk);
  DWORD value = 2;
  EXPECT_EQ(RegSetValueExW(reader, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4),
            static_cast<LONG>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegDeleteValueW(reader, u"v"), static_cast<LONG>(ERROR_ACCESS_DENIED));
  HKEY child = nullptr;
  // What counts is the right of the parent's handle to create sub-keys, not the access asked for
  // the new key, which is only KEY_READ here.
  EXPECT_EQ(RegCreateKeyExW(reader, u"new", 0, nullptr, 0, KEY_READ, nullptr, &child, nullptr),
            static_cast<LONG>(ERROR_ACCESS_DENIED));
  HKEY lister = nullptr;
  // Listing sub-keys and querying values are separate rights: this handle can do the first and is
  // refused the second.
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\Rights", KEY_ENUMERATE_SUB_KEYS, &lister), kOk);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(lister, u"v", nullptr, nullptr, nullptr, &size),
            static_cast<LONG>(ERROR_ACCESS_DENIED));
  HKEY writer = nullptr;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\Rights", KEY_WRITE, &writer), kOk);
  EXPECT_EQ(RegDeleteValueW(writer, u"v"), kOk);
  // The second answer comes from the store and not from the rights check, which shows that the
  // first delete took effect.
  EXPECT_EQ(RegDeleteValueW(writer, u"v"), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Registry, BadHandlesAndSizesAreRefused) {
  HKEY key = Create(HKEY_CURRENT_USER, u"Software\\Bounds");
  // Each limit is tested from both sides: a name of exactly the maximum length is accepted, and
  // one character more is refused.
  const std::u16string longest(REG_MAX_KEY_NAME, u'k');
  const std::u16string tooLong(REG_MAX_KEY_NAME + 1, u'k');
  const std::u16string longestValue(REG_MAX_VALUE_NAME, u'v');
  const std::u16string tooLongValue(REG_MAX_VALUE_NAME + 1, u'v');
  HKEY child = nullptr;
  EXPECT_EQ(
      RegCreateKeyExW(key, longest.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &child, nullptr),
      kOk);
  // This handle came from a direct call and is not in open_, so the test may close it itself. No
  // other handle is opened between the two closes, so the second cannot hit a live one by chance.
  EXPECT_EQ(RegCloseKey(child), kOk);
  EXPECT_EQ(RegCloseKey(child), static_cast<LONG>(ERROR_INVALID_HANDLE)) << "closed twice";
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(child, u"", nullptr, nullptr, nullptr, &size),
            static_cast<LONG>(ERROR_INVALID_HANDLE))
      << "a closed handle";
  EXPECT_EQ(
      RegCreateKeyExW(key, tooLong.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &child, nullptr),
      static_cast<LONG>(ERROR_INVALID_PARAMETER));
  const DWORD one = 1;
  const auto* data = reinterpret_cast<const BYTE*>(&one);
  EXPECT_EQ(RegSetValueExW(key, longestValue.c_str(), 0, REG_DWORD, data, 4), kOk);
  EXPECT_EQ(RegSetValueExW(key, tooLongValue.c_str(), 0, REG_DWORD, data, 4),
            static_cast<LONG>(ERROR_INVALID_PARAMETER));
  // A null pointer is refused only together with a size; the empty value in EveryTypeRoundTrips
  // relies on null with 0 being allowed.
  EXPECT_EQ(RegSetValueExW(key, u"v", 0, REG_BINARY, nullptr, 4),
            static_cast<LONG>(ERROR_INVALID_PARAMETER));
  // The third argument is reserved and must be 0.
  EXPECT_EQ(RegSetValueExW(key, u"v", 1, REG_DWORD, data, 4),
            static_cast<LONG>(ERROR_INVALID_PARAMETER));
  std::vector<BYTE> huge(REG_MAX_VALUE_DATA + 1);
  EXPECT_EQ(RegSetValueExW(key, u"v", 0, REG_BINARY, huge.data(), static_cast<DWORD>(huge.size())),
            static_cast<LONG>(ERROR_INVALID_PARAMETER));
  const auto notAKey = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x12345u));
  const auto classesRoot = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000000u));
  // Covers a number that was never handed out, a predefined Win32 root that is not served here,
  // and null. All three must be turned away as handles, before the path or the data matters.
  for (HKEY bad : {notAKey, classesRoot, static_cast<HKEY>(nullptr)}) {
    EXPECT_EQ(RegOpenKeyExW(bad, u"x", 0, KEY_READ, &child),
              static_cast<LONG>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(RegSetValueExW(bad, u"v", 0, REG_DWORD, data, 4),
              static_cast<LONG>(ERROR_INVALID_HANDLE));
  }
  EXPECT_EQ(RegOpenKeyExW(key, u"x", 0, KEY_READ, nullptr),
            static_cast<LONG>(ERROR_INVALID_PARAMETER));
}

TEST_F(Registry, NarrowFormsConvertText) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Outpost\\Accounts", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            kOk);
  open_.push_back(key);
  // The literal is split after \x9F because a hex escape takes in every hex digit that follows it,
  // and "e" is one.
  const char text[] =
      "Gr\xC3\xBC\xC3\x9F"
      "e";  // "Grüße", 7 bytes and a NUL
  ASSERT_EQ(
      RegSetValueExA(key, "Greeting", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
      kOk);
  BYTE wide[32];
  DWORD size = sizeof wide;
  // Written as UTF-8 and read as UTF-16: the 8 bytes given become 5 characters and a NUL, 12
  // bytes.
  ASSERT_EQ(RegQueryValueExW(key, u"greeting", nullptr, nullptr, wide, &size), kOk);
  EXPECT_EQ(Bytes(wide, size), TextBytes(u"Gr\u00FC\u00DFe"));
  char narrow[32];
  size = 0;
  // The narrow size counts the text after conversion, 8 bytes, not the 12 of the wide form. The
  // next call passes this number on as its capacity, so it must be exactly enough.
  ASSERT_EQ(RegQueryValueExA(key, "GREETING", nullptr, nullptr, nullptr, &size), kOk);
  EXPECT_EQ(size, sizeof text);
  ASSERT_EQ(
      RegQueryValueExA(key, "Greeting", nullptr, nullptr, reinterpret_cast<BYTE*>(narrow), &size),
      kOk);
  EXPECT_STREQ(narrow, text);

  // Binary data passes untouched, as the account store reads it.
  BYTE account[20];
  for (int i = 0; i < 20; ++i) account[i] = static_cast<BYTE>(i * 13);
  // Written through the wide form and read through the narrow one. Only text types are converted;
  // a conversion here would change bytes above 0x7F.
  ASSERT_EQ(RegSetValueExW(key, u"user", 0, REG_BINARY, account, 20), kOk);
  BYTE read[20] = {};
  DWORD type = 0;
  size = sizeof read;
  ASSERT_EQ(RegQueryValueExA(key, "user", nullptr, &type, read, &size), kOk);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(Bytes(read, size), Bytes(account, 20));

  char name[9];
  DWORD nameLength = 8;  // "Software" needs 9 with its NUL
  EXPECT_EQ(
      RegEnumKeyExA(HKEY_LOCAL_MACHINE, 0, name, &nameLength, nullptr, nullptr, nullptr, nullptr),
      static_cast<LONG>(ERROR_MORE_DATA));
  nameLength = sizeof name;
  ASSERT_EQ(
      RegEnumKeyExA(HKEY_LOCAL_MACHINE, 0, name, &nameLength, nullptr, nullptr, nullptr, nullptr),
      kOk);
  EXPECT_STREQ(name, "Software");
  EXPECT_EQ(nameLength, 8u);
  EXPECT_EQ(RegDeleteValueA(key, "user"), kOk);
  // The key still holds "Greeting", which goes with it: values do not stop a delete, sub-keys do.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Outpost\\Accounts"), kOk);
}

// Starts the writer helper as "<prefix>-<i>" x count, held until a byte
// arrives on `go`.
pid_t StartWriter(int go, int unused, const char* prefix, int count) {
  // The read end becomes the child's standard input. The write end is closed in the child, because
  // an open copy there would keep the pipe from ever reporting its end should the parent fail
  // before writing.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, go, 0);
  posix_spawn_file_actions_addclose(&actions, unused);
  const std::string each = std::to_string(count);
  // The argument list takes pointers to non-const char, hence the casts. `each` has to live until
  // posix_spawn has returned, as the list points into it.
  char* argv[] = {const_cast<char*>(KESTHUB_REGISTRY_WRITER), const_cast<char*>(prefix),
                  const_cast<char*>(each.c_str()), nullptr};
  pid_t child = 0;
  // posix_spawn answers with an error number. It is turned into a pid of -1, which the caller's
  // check for a positive pid catches.
  if (posix_spawn(&child, KESTHUB_REGISTRY_WRITER, &actions, nullptr, argv, environ) != 0)
    child = -1;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

// Two processes that both find no store must not fail while one of them
// makes it (switching it to the write-ahead log and writing the tables): the
// other waits for it as for any writer. The race is narrow, so it is run on
// many fresh stores.
TEST_F(Registry, TwoProcessesStartingOnAFreshStoreLoseNothing) {
  constexpr int kRounds = 40, kEach = 3;
  for (int round = 0; round < kRounds; ++round) {
    const std::string store = dir_ + "/fresh-" + std::to_string(round) + "/registry.db";
    // Set before the writers start, since they take the path from their environment. This process
    // follows the same variable, so the Open below reads the round's store.
    setenv("KESTHUB_REGISTRY", store.c_str(), 1);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t first = StartWriter(go[0], go[1], "first", kEach);
    const pid_t second = StartWriter(go[0], go[1], "second", kEach);
    close(go[0]);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    // One byte for each writer, as both read from the same pipe. Both have been started by now, so
    // they are let go as nearly together as possible.
    ASSERT_EQ(write(go[1], "gg", 2), 2);
    close(go[1]);
    // Both writers must have ended before the values are counted, or the count could come too
    // early.
    for (pid_t child : {first, second}) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round;
    }
    HKEY key = nullptr;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Shared", KEY_READ, &key), kOk) << "round " << round;
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr),
              kOk);
    // The prefixes keep the names apart, so three values from each writer make six. Fewer would
    // mean that one writer's work was lost while the other made the store.
    EXPECT_EQ(values, 2u * kEach) << "round " << round;
  }
}

TEST_F(Registry, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kEach = 200;
  // The key, and with it the store, exists before the child starts. This test is about writers
  // taking turns, not about making the file.
  HKEY key = Create(HKEY_CURRENT_USER, u"Shared");
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, go[0], 0);
  posix_spawn_file_actions_addclose(&actions, go[1]);
  const std::string count = std::to_string(kEach);
  char* argv[] = {const_cast<char*>(KESTHUB_REGISTRY_WRITER), const_cast<char*>("child"),
                  const_cast<char*>(count.c_str()), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, KESTHUB_REGISTRY_WRITER, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(go[0]);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  // Runs while the child writes its own 200 values, so the two processes contend for the store's
  // write lock. The child is waited for only afterwards.
  for (int i = 0; i < kEach; ++i) SetDword(key, Ascii("parent-" + std::to_string(i)).c_str(), i);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                             nullptr, nullptr, nullptr, nullptr),
            kOk);
  // 200 from each side. The loop below then checks each name's data, since a right count alone
  // would not show a value that was stored wrongly.
  EXPECT_EQ(values, 2u * kEach);
  for (const char* side : {"parent", "child"}) {
    for (int i = 0; i < kEach; ++i) {
      DWORD data = 0;
      DWORD size = 4;
      ASSERT_EQ(RegQueryValueExW(key, Ascii(side + ("-" + std::to_string(i))).c_str(), nullptr,
                                 nullptr, reinterpret_cast<BYTE*>(&data), &size),
                kOk)
          << side << " " << i;
      EXPECT_EQ(data, static_cast<DWORD>(i));
    }
  }
}

TEST_F(Registry, ThreadsWritingAtOnceLoseNothing) {
  constexpr int kThreads = 4, kEach = 50;
  HKEY key = Create(HKEY_LOCAL_MACHINE, u"Threads");
  std::vector<std::thread> threads;
  // One slot for each thread, written by that thread alone and read after the join, so no lock is
  // needed. A thread stops at its first failure, which keeps that code from being overwritten.
  std::vector<LONG> failures(kThreads, ERROR_SUCCESS);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach && failures[t] == ERROR_SUCCESS; ++i) {
        const DWORD value = static_cast<DWORD>(i);
        const auto name = Ascii(std::to_string(t) + "-" + std::to_string(i));
        failures[t] = RegSetValueExW(key, name.c_str(), 0, REG_DWORD,
                                     reinterpret_cast<const BYTE*>(&value), 4);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], kOk) << "thread " << t;
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                             nullptr, nullptr, nullptr, nullptr),
            kOk);
  // The thread number is part of each name, so four threads with 50 values each must leave 200.
  EXPECT_EQ(values, static_cast<DWORD>(kThreads * kEach));
}

// Reads hand the store's bytes straight to the caller's buffer: each reader
// sees one whole value or the other while a writer swaps them, and a missing
// value stays missing.
TEST_F(Registry, ThreadsReadingWhileOneWritesSeeWholeValues) {
  constexpr int kReaders = 3, kReads = 100, kWrites = 50;
  HKEY key = Create(HKEY_CURRENT_USER, u"Readers");
  // The two fills differ in every byte, so a mix of both values would match neither and be
  // reported.
  const std::vector<BYTE> first(16, 0xA1), second(16, 0x5E);
  ASSERT_EQ(RegSetValueExW(key, u"Shared", 0, REG_BINARY, first.data(), 16), kOk);
  std::vector<std::string> faults(kReaders);
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kReads && faults[t].empty(); ++i) {
        // Larger than the value's 16 bytes, so the reported size is tested too: the call has to
        // lower it from 32 to 16.
        BYTE data[32] = {};
        DWORD size = sizeof data, type = 0;
        LONG e = RegQueryValueExW(key, u"SHARED", nullptr, &type, data, &size);
        // Faults are noted as text in the thread's own slot and reported after the join. A reader
        // stops after the round in which it found one.
        if (e != kOk || type != REG_BINARY || size != 16 ||
            !(std::memcmp(data, first.data(), 16) == 0 ||
              std::memcmp(data, second.data(), 16) == 0))
          faults[t] = "read " + std::to_string(i) + ": " + std::to_string(e);
        // The read above has set it to the value's size, so it is restored to the buffer's room.
        size = sizeof data;
        e = RegQueryValueExW(key, u"Missing", nullptr, nullptr, data, &size);
        if (e != static_cast<LONG>(ERROR_FILE_NOT_FOUND))
          faults[t] = "missing " + std::to_string(i) + ": " + std::to_string(e);
      }
    });
  }
  // Starts with `second`, because `first` is already stored: each write then really changes the
  // value the readers see.
  for (int i = 0; i < kWrites; ++i) {
    const std::vector<BYTE>& next = i % 2 == 0 ? second : first;
    EXPECT_EQ(RegSetValueExW(key, u"Shared", 0, REG_BINARY, next.data(), 16), kOk);
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kReaders; ++t) EXPECT_EQ(faults[t], "") << "reader " << t;
}

TEST_F(Registry, ForkedChildOpensItsOwnConnection) {
  HKEY key = Create(HKEY_CURRENT_USER, u"Forked");
  SetDword(key, u"parent", 1);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The parent's connection and open handle came along; the handle still
    // names the key.
    const DWORD value = 2;
    // The child reports through its exit status alone, since a failed check in its copy of the
    // test program would not reach the parent. It both writes and reads, so both have to work
    // after the fork.
    LONG e = RegSetValueExW(key, u"child", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
    DWORD seen = 0, size = 4;
    if (e == ERROR_SUCCESS)
      e = RegQueryValueExW(key, u"parent", nullptr, nullptr, reinterpret_cast<BYTE*>(&seen), &size);
    // Ends the child on the spot. Returning would take it through the fixture's teardown and on
    // into the remaining tests, beside the parent.
    _exit(e == ERROR_SUCCESS && seen == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  DWORD seen = 0, size = 4;
  // The parent's connection, opened before the fork, must see what the child has committed and
  // must still be able to write, which the last SetDword checks.
  EXPECT_EQ(
      RegQueryValueExW(key, u"child", nullptr, nullptr, reinterpret_cast<BYTE*>(&seen), &size),
      kOk);
  EXPECT_EQ(seen, 2u);
  SetDword(key, u"after", 3);
}

TEST_F(Registry, DamagedOrUnopenableStoreGivesErrorCodes) {
  // The folder is normally made by the store, but here the file has to be in place before the
  // store is first used.
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
  {
    std::ofstream garbage(path_, std::ios::binary);
    // The first byte is 0x5A, while an SQLite file begins with the letter "S", 0x53, so the header
    // cannot match.
    for (int i = 0; i < 4096; ++i) garbage.put(static_cast<char>((i * 7919) ^ 0x5A));
  }
  const auto before = std::filesystem::file_size(path_);
  HKEY key = nullptr;
  const DWORD one = 1;
  WCHAR name[16];
  DWORD nameLength = 16;
  // The calls run while the array is being filled, in the order listed, so all six have already
  // met the damaged file when the first result is checked.
  struct Case {
    const char* what;
    LONG result;
  } cases[] = {
      {"open", RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, &key)},
      {"create", RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, nullptr, 0, KEY_ALL_ACCESS,
                                 nullptr, &key, nullptr)},
      {"set", RegSetValueExW(HKEY_LOCAL_MACHINE, u"v", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&one), 4)},
      {"enumerate",
       RegEnumKeyExW(HKEY_CURRENT_USER, 0, name, &nameLength, nullptr, nullptr, nullptr, nullptr)},
      {"query info",
       RegQueryInfoKeyW(HKEY_CURRENT_USER, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr, nullptr, nullptr)},
      {"delete", RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result, static_cast<LONG>(ERROR_BADDB)) << c.what;
  }
  EXPECT_EQ(std::filesystem::file_size(path_), before) << "a damaged store is not written";

  // Another program's SQLite database is not taken for the store either.
  std::filesystem::remove(path_);
  // A well-formed database with a table of its own. Being readable as SQLite is not enough, so
  // creating a key must fail instead of adding tables to it.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE keys(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            static_cast<LONG>(ERROR_BADDB));

  // A folder where the file should be cannot be opened.
  std::filesystem::remove(path_);
  // The path exists but cannot be opened as a file, which has a code of its own: ERROR_CANTOPEN,
  // where unusable content gives ERROR_BADDB.
  std::filesystem::create_directories(path_);
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            static_cast<LONG>(ERROR_CANTOPEN));
}

TEST_F(Registry, NewCodesHaveMessageTexts) {
  for (DWORD code : {ERROR_BADDB, ERROR_CANTOPEN, ERROR_REGISTRY_IO_FAILED, ERROR_KEY_DELETED}) {
    WCHAR text[512];
    // FormatMessageW returns the number of characters written and 0 when it has no text for the
    // code. Inserts are ignored because no arguments are passed for them.
    EXPECT_GT(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, 512, nullptr),
              0u)
        << code;
  }
}

}  // namespace

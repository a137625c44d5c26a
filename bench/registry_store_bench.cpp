// Costs of the registry store against SQLite itself on the same file, in the
// same run: a point read (RegQueryValueExW of an open key) against a
// prepared SELECT of the same row, on one and on eight threads; enumeration
// per entry over 10, 1,000 and 10,000 sub-keys and values; and reading a
// tree of 10,000 sub-keys as kestreg's export does, against one SELECT
// listing them. The goal ratios are printed after the table.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_baseline.h"
#include "tools/kestreg/reg_file.h"
#include "tools/kestreg/reg_tree.h"
#include "win32/error.h"
#include "win32/registry.h"

namespace {

// Each size gets one key with that many sub-keys and one with that many values. The Arg numbers of
// the listing, enumeration and export benchmarks must come from this list, since indexing the maps
// below with another number would insert a zero id or a null handle.
constexpr int kSizes[] = {10, 1000, 10000};

// Set by MakeStore, so a Raw can only be constructed after that has run.
std::string g_store;
int64_t g_pointKey = 0;                  // the key that holds "Answer"
std::map<int, int64_t> g_listKeys;       // sub-key count -> key id
std::map<int, HKEY> g_listHandles;       // sub-key count -> open handle
std::map<int, HKEY> g_valueHandles;      // value count -> open handle
// One handle for all threads of BM_RegQueryValue; it stays open until the end of main.
HKEY g_point = nullptr;

std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The store folds names to big-endian UTF-16; these names are ASCII.
std::string FoldedAscii(const std::string& lower) {
  // Each character becomes a zero byte and then itself, so "k1" gives 00 6B 00 31. Nothing is
  // lower-cased here, so the caller must pass lower case. The zero bytes mean the result has to be
  // bound with its size, not as a C string.
  std::string bytes;
  for (char c : lower) {
    bytes += '\0';
    bytes += c;
  }
  return bytes;
}

// A connection of the bench thread's own, as the store keeps one per thread.
class Raw {
 public:
  Raw() {
    // Without SQLITE_OPEN_CREATE a missing file is not created, so the store must already exist.
    // SQLITE_OPEN_NOMUTEX leaves out the connection's own lock, so a Raw must not be used by two
    // threads at once.
    sqlite3_open_v2(g_store.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // A locked database is retried for up to ten seconds before SQLITE_BUSY is returned.
    sqlite3_busy_timeout(db_, 10000);
  }
  ~Raw() { sqlite3_close_v2(db_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  // The caller owns the statement and must finalize it.
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) std::abort();
    return s;
  }
  // Looks up one level only, so a path is walked by feeding each id into the next call. Returns 0
  // when no row matches.
  int64_t Child(int64_t parent, const std::string& lower) {
    sqlite3_stmt* s = Prepare("SELECT id FROM keys WHERE parent = ? AND folded = ?");
    const std::string folded = FoldedAscii(lower);
    sqlite3_bind_int64(s, 1, parent);
    sqlite3_bind_blob(s, 2, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
    const int64_t id = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    sqlite3_finalize(s);
    return id;
  }

 private:
  sqlite3* db_ = nullptr;
};

// For set-up calls only: a failure prints the code and ends the process, so no benchmark runs on a
// half-filled store.
void Check(LONG e, const char* what) {
  if (e == ERROR_SUCCESS) return;
  std::fprintf(stderr, "%s: %ld\n", what, static_cast<long>(e));
  std::exit(1);
}

void MakeStore() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kesthub-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so from here on pattern holds the name of the new
  // directory.
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  g_store = pattern + "/registry.db";
  // Must come before the first registry call, so that the keys made below land in the file that
  // Raw opens.
  setenv("KESTHUB_REGISTRY", g_store.c_str(), 1);
  Check(RegCreateKeyExW(HKEY_CURRENT_USER, u"Bench\\Point", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &g_point, nullptr),
        "create");
  const DWORD answer = 42;
  Check(RegSetValueExW(g_point, u"Answer", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&answer), 4),
        "set");
  for (int n : kSizes) {
    HKEY list = nullptr;
    const std::u16string path = Ascii("Bench\\List" + std::to_string(n));
    Check(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                          &list, nullptr),
          "create list");
    for (int i = 0; i < n; ++i) {
      char name[16];
      // Zero-padding to five digits makes name order equal to creation order, k00000 to k09999 for
      // the largest size.
      std::snprintf(name, sizeof name, "k%05d", i);
      HKEY child = nullptr;
      Check(RegCreateKeyExW(list, Ascii(name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &child, nullptr),
            "create sub-key");
      // Only the parent's handle is kept; otherwise the largest list alone would hold 10,000
      // handles open.
      RegCloseKey(child);
    }
    g_listHandles[n] = list;
    HKEY values = nullptr;
    const std::u16string valuesPath = Ascii("Bench\\Values" + std::to_string(n));
    Check(RegCreateKeyExW(HKEY_CURRENT_USER, valuesPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                          nullptr, &values, nullptr),
          "create values");
    for (int i = 0; i < n; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "v%05d", i);
      Check(RegSetValueExW(values, Ascii(name).c_str(), 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&i), 4),
            "set value");
    }
    g_valueHandles[n] = values;
  }
  Raw raw;
  // The descent repeats the paths created above, in lower case and one level at a time: Bench
  // first, then Point and the lists beneath it.
  const int64_t bench = raw.Child(2, "bench");
  g_pointKey = raw.Child(bench, "point");
  for (int n : kSizes) g_listKeys[n] = raw.Child(bench, "list" + std::to_string(n));
}

// Baseline: the same row by a statement prepared once, as SQLite serves it.
void BM_PreparedSelect(benchmark::State& state) {
  // The function runs once in each benchmark thread, so every thread has its own connection and
  // statement.
  Raw raw;
  sqlite3_stmt* s = raw.Prepare("SELECT type, data FROM vals WHERE key = ? AND folded = ?");
  const std::string folded = FoldedAscii("answer");
  DWORD out = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(s, 1, g_pointKey);
    // SQLITE_STATIC avoids a copy per iteration; it is valid because folded outlives the
    // statement.
    sqlite3_bind_blob(s, 2, folded.data(), static_cast<int>(folded.size()), SQLITE_STATIC);
    if (sqlite3_step(s) != SQLITE_ROW) std::abort();
    benchmark::DoNotOptimize(sqlite3_column_int64(s, 0));
    // The copy must precede the reset, which invalidates the column's pointer. Four bytes is the
    // size of the DWORD that MakeStore wrote.
    std::memcpy(&out, sqlite3_column_blob(s, 1), 4);
    benchmark::DoNotOptimize(out);
    // Makes the statement ready to step again and ends its read, so no iteration runs inside the
    // previous one's transaction.
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
}
// UseRealTime puts "/real_time" into the reported name, which main looks up literally; change both
// together.
BENCHMARK(BM_PreparedSelect)->Threads(1)->Threads(8)->UseRealTime();

void BM_RegQueryValue(benchmark::State& state) {
  for (auto _ : state) {
    // size is both input and output, so it is set again for each call.
    DWORD out = 0, size = 4, type = 0;
    if (RegQueryValueExW(g_point, u"Answer", nullptr, &type, reinterpret_cast<BYTE*>(&out),
                         &size) != ERROR_SUCCESS)
      std::abort();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RegQueryValue)->Threads(1)->Threads(8)->UseRealTime();

// Baseline: one SELECT listing every sub-key in the enumeration's order.
void BM_SelectListing(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Raw raw;
  sqlite3_stmt* s = raw.Prepare("SELECT name, written FROM keys WHERE parent = ? ORDER BY folded");
  for (auto _ : state) {
    sqlite3_bind_int64(s, 1, g_listKeys[n]);
    int rows = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_blob(s, 0));
      ++rows;
    }
    // The loop above also ends on an error, so the count is what shows that the listing was
    // complete.
    if (rows != n) std::abort();
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SelectListing)->Arg(10)->Arg(1000)->Arg(10000);

void BM_EnumKeys(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  HKEY list = g_listHandles[n];
  for (auto _ : state) {
    int found = 0;
    // Any failure ends the loop, and the count check tells a full listing from an early stop. For
    // n = 10, indexes 0 to 9 succeed and 10 fails, so a pass makes n + 1 calls.
    for (DWORD i = 0;; ++i) {
      WCHAR name[REG_MAX_KEY_NAME + 1];
      // Goes in as the buffer's capacity, terminator included, and comes back as the name's
      // length, so it must be reset for every entry.
      DWORD length = REG_MAX_KEY_NAME + 1;
      if (RegEnumKeyExW(list, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS)
        break;
      ++found;
    }
    if (found != n) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_EnumKeys)->Arg(10)->Arg(1000)->Arg(10000);

void BM_EnumValues(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  HKEY list = g_valueHandles[n];
  for (auto _ : state) {
    int found = 0;
    for (DWORD i = 0;; ++i) {
      // Ample for the six-character names MakeStore gives the values.
      WCHAR name[32];
      DWORD length = 32, data = 0, size = 4;
      if (RegEnumValueW(list, i, name, &length, nullptr, nullptr, reinterpret_cast<BYTE*>(&data),
                        &size) != ERROR_SUCCESS)
        break;
      ++found;
    }
    if (found != n) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_EnumValues)->Arg(10)->Arg(1000)->Arg(10000);

// What `kestreg export` does with the tree before writing it out.
void BM_ExportTree(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::u16string path = Ascii("HKEY_CURRENT_USER\\Bench\\List" + std::to_string(n));
  for (auto _ : state) {
    std::vector<Kestreg::Section> sections;
    Kestreg::ReadFault fault;
    if (!Kestreg::ReadTree(g_listHandles[n], path, &sections, &fault)) std::abort();
    // One section per sub-key plus one for the list key itself: 10,001 for n = 10,000.
    if (sections.size() != static_cast<size_t>(n) + 1) std::abort();
    benchmark::DoNotOptimize(Kestreg::Format(sections));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
// The unit is tied to the 1e6 factor in main, which turns these milliseconds into nanoseconds.
BENCHMARK(BM_ExportTree)->Arg(10000)->Unit(benchmark::kMillisecond);

void Ratio(const char* what, double numerator, double denominator, const char* goal) {
  // Skips the line rather than dividing by zero. The goal is only printed, never compared with the
  // result.
  if (numerator <= 0 || denominator <= 0) return;
  std::printf("%-58s %7.2f   goal %s\n", what, numerator / denominator, goal);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the library's own flags by now, so whatever remains is a mistake;
  // returning here leaves no store behind.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  MakeStore();
  // Wall-clock time: the store's benchmarks are timed in real time.
  bench::RatioReporter reporter(bench::RatioReporter::Clock::kReal);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto t = [&](const std::string& name) { return reporter.Time(name); };
  std::printf("\n");
  Ratio("point read / prepared SELECT (1 thread)", t("BM_RegQueryValue/real_time/threads:1"),
        t("BM_PreparedSelect/real_time/threads:1"), "<= 1.5");
  // Real time per operation over all threads: throughput is its inverse.
  Ratio("point read throughput, 8 threads / 1 thread", t("BM_RegQueryValue/real_time/threads:1"),
        t("BM_RegQueryValue/real_time/threads:8"), ">= 4");
  // One-thread time over eight-thread time: 800 ns against 200 ns would print 4.00.
  Ratio("  (SQLite itself: 8 threads / 1 thread)", t("BM_PreparedSelect/real_time/threads:1"),
        t("BM_PreparedSelect/real_time/threads:8"), "reference");
  // Each time covers a whole pass, so it is divided by its entry count. 1,000 ns for 10 entries
  // and 1,000,000 ns for 10,000 are both 100 ns per entry, a ratio of 1.00; a cost per entry that
  // grows with the index would push it up.
  Ratio("sub-key enumeration per entry, 10,000 / 10", t("BM_EnumKeys/10000") / 10000,
        t("BM_EnumKeys/10") / 10, "flat (~1)");
  Ratio("value enumeration per entry, 10,000 / 10", t("BM_EnumValues/10000") / 10000,
        t("BM_EnumValues/10") / 10, "flat (~1)");
  // 20 ms becomes 20,000,000 ns, which against a 10,000,000 ns SELECT prints 2.00.
  Ratio("export of 10,000 sub-keys / one SELECT listing them", t("BM_ExportTree/10000") * 1e6,
        t("BM_SelectListing/10000"), "<= 3");
  std::error_code ignored;
  for (auto& [n, key] : g_listHandles) RegCloseKey(key);
  for (auto& [n, key] : g_valueHandles) RegCloseKey(key);
  RegCloseKey(g_point);
  // Removes the whole directory made by mkdtemp, including anything SQLite left beside the
  // database. The error_code overload keeps a failed removal from throwing after the results are
  // printed.
  std::filesystem::remove_all(std::filesystem::path(g_store).parent_path(), ignored);
  return 0;
}

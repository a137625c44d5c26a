#include "interfaces/reflection_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "interfaces/member_info.h"

namespace Processor {
namespace {

Variant* Tagged(Variant* result, void*, const Variant* arguments) {
  *result = Variant(arguments[0].ToLong() * 10);
  return result;
}
constexpr ParameterRecord kOne[] = {{"x", TLong, 0, 0, nullptr}};
constexpr MethodRecord kMethods[] = {
    {"Alpha", 1, TLong, 0, &Tagged, kOne, 1},  {"Bravo", 2, TLong, 0, &Tagged, kOne, 1},
    {"Charlie", 3, TLong, 0, &Tagged, kOne, 1}, {"Delta", 4, TLong, 0, &Tagged, kOne, 1},
    {"Echo", 5, TLong, 0, &Tagged, kOne, 1},   {"Foxtrot", 6, TLong, 0, &Tagged, kOne, 1},
    {"Golf", 7, TLong, 0, &Tagged, kOne, 1},   {"golf", 8, TLong, 0, &Tagged, kOne, 1},
};
constexpr InterfaceRecord kRecord = {nullptr, 0, kMethods, 8, nullptr, 0, "Test.Names"};
static_assert(RecordIsWellFormed(kRecord));

TEST(FindMethodByName, AnswersEveryNameOfTheRecordAndNothingElse) {
  struct Case {
    const char* name;
    bool ignoreCase;
    uint32_t id;  // 0: not found
  };
  const Case cases[] = {
      {"Alpha", false, 1}, {"Foxtrot", false, 6}, {"Golf", false, 7},   {"golf", false, 8},
      {"GOLF", false, 0},  {"GOLF", true, 7},     {"echo", true, 5},    {"Ech", false, 0},
      {"Echoes", false, 0}, {"", false, 0},       {"Zulu", false, 0},   {"Echp", false, 0},
  };
  for (int round = 0; round < 2; ++round) {  // the second from the made table
    for (const Case& c : cases) {
      const MethodRecord* found = FindMethodByName(kRecord, c.name, c.ignoreCase);
      if (c.id == 0) {
        EXPECT_EQ(found, nullptr) << c.name;
      } else {
        ASSERT_NE(found, nullptr) << c.name;
        EXPECT_EQ(found->id, c.id) << c.name;
      }
    }
    // As long as "Golf", equal up to a NUL: names end at their terminator.
    EXPECT_EQ(FindMethodByName(kRecord, std::string_view("Gol\0", 4), false), nullptr);
  }
}

// Records that are not static may share an address one after another; each
// must be searched as it is.
TEST(FindMethodByName, RecordsMadeAtOneAddressFindTheirOwnMethods) {
  std::vector<std::vector<std::string>> names;
  for (int version = 0; version < 3; ++version) {
    std::vector<std::string> list;
    for (int i = 0; i < 6 + version; ++i) list.push_back("M" + std::to_string(version) + "_" + std::to_string(i));
    names.push_back(list);
  }
  auto* slot = new InterfaceRecord{};
  for (int version = 0; version < 3; ++version) {
    std::vector<MethodRecord> methods;
    for (size_t i = 0; i < names[version].size(); ++i) {
      methods.push_back({names[version][i].c_str(), static_cast<uint32_t>(100 * version + i), TLong, 0,
                         &Tagged, kOne, 1});
    }
    *slot = InterfaceRecord{nullptr, 0, methods.data(), static_cast<uint32_t>(methods.size()), nullptr, 0,
                            "Test.Moving"};
    for (size_t i = 0; i < methods.size(); ++i) {
      const MethodRecord* found = FindMethodByName(*slot, names[version][i], false);
      ASSERT_NE(found, nullptr) << names[version][i];
      EXPECT_EQ(found->id, 100 * version + i);
    }
    if (version > 0) {
      EXPECT_EQ(FindMethodByName(*slot, names[version - 1][0], false), nullptr);
    }
  }
  delete slot;
}

// Names of every length around the word compare's steps, each found by its
// exact text only: one unit short or long, or differing in its first, a
// middle or its last unit, is not found. Then every entry of the same list
// is pointed at a name two units shorter: the lookups follow the list as
// it is now.
TEST(FindMethodByName, NamesOfEveryLengthMatchExactlyAndFollowRenamedEntries) {
  std::vector<std::string> names;
  for (size_t length = 1; length <= 13; ++length) names.push_back(std::string(length, 'a') + "Z");
  std::sort(names.begin(), names.end());
  std::vector<MethodRecord> methods;
  for (size_t i = 0; i < names.size(); ++i) {
    methods.push_back({names[i].c_str(), static_cast<uint32_t>(500 + i), TLong, 0, &Tagged, kOne, 1});
  }
  const InterfaceRecord record{nullptr, 0, methods.data(), static_cast<uint32_t>(methods.size()),
                               nullptr, 0, "Test.Lengths"};
  ASSERT_TRUE(RecordListsSorted(record));
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    EXPECT_EQ(FindMethodByName(record, name, false), &methods[i]) << name;
    std::vector<std::string> misses = {name.substr(0, name.size() - 1), name + "Z", "b" + name.substr(1),
                                       name.substr(0, name.size() - 1) + "Y"};
    if (name.size() > 2) {
      std::string middle = name;
      middle[name.size() / 2] = 'b';
      misses.push_back(middle);
    }
    for (const std::string& miss : misses) {
      const MethodRecord* found = FindMethodByName(record, miss, false);
      EXPECT_TRUE(found == nullptr || std::string_view(found->name) == miss) << miss;
    }
  }
  // Shorter names, each in a block of its own: a lookup by an old name,
  // whose length the record's table still knows, must not read past the
  // new name's end (the sanitizer build would tell).
  std::vector<std::unique_ptr<char[]>> renamed;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string shorter = names[i].substr(2);
    renamed.push_back(std::make_unique<char[]>(shorter.size() + 1));
    std::copy(shorter.begin(), shorter.end(), renamed.back().get());
    methods[i].name = renamed.back().get();
  }
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(FindMethodByName(record, methods[i].name, false), &methods[i]) << methods[i].name;
    const MethodRecord* now = i + 2 < names.size() ? &methods[i + 2] : nullptr;
    EXPECT_EQ(FindMethodByName(record, names[i], false), now) << names[i];
  }
}

// More methods than a walk by id covers, so ids go through the record's
// table; names of one length that agree in their first, middle and last
// bytes share a hash.
constexpr MethodRecord kLongMethods[] = {
    {"AaxbZ", 0x9000000a, TLong, 0, &Tagged, kOne, 1}, {"AbxaZ", 0x1000000a, TLong, 0, &Tagged, kOne, 1},
    {"AcxcZ", 0x9000010a, TLong, 0, &Tagged, kOne, 1}, {"Bravo", 12, TLong, 0, &Tagged, kOne, 1},
    {"Charlie", 13, TLong, 0, &Tagged, kOne, 1},       {"Delta", 14, TLong, 0, &Tagged, kOne, 1},
    {"Echo", 15, TLong, 0, &Tagged, kOne, 1},          {"Foxtrot", 16, TLong, 0, &Tagged, kOne, 1},
    {"Golf", 17, TLong, 0, &Tagged, kOne, 1},          {"Hotel", 18, TLong, 0, &Tagged, kOne, 1},
    {"India", 0xffffffff, TLong, 0, &Tagged, kOne, 1}, {"Juliet", 0, TLong, 0, &Tagged, kOne, 1},
    {"Kilo", 21, TLong, 0, &Tagged, kOne, 1},          {"Lima", 22, TLong, 0, &Tagged, kOne, 1},
    {"Mike", 23, TLong, 0, &Tagged, kOne, 1},          {"November", 24, TLong, 0, &Tagged, kOne, 1},
    {"Oscar", 25, TLong, 0, &Tagged, kOne, 1},         {"Papa", 26, TLong, 0, &Tagged, kOne, 1},
};
constexpr InterfaceRecord kLongRecord = {nullptr, 0, kLongMethods, 18, nullptr, 0, "Test.Long"};
static_assert(RecordIsWellFormed(kLongRecord));
static_assert(kLongRecord.methodCount > kMethodIdWalk);

TEST(FindMethodById, AnswersEveryIdOfALongRecordAndNothingElse) {
  for (int round = 0; round < 2; ++round) {  // the second from the made table
    for (const MethodRecord& method : kLongMethods) {
      EXPECT_EQ(FindMethodById(kLongRecord, method.id), &method) << method.name;
      EXPECT_EQ(FindMethodByName(kLongRecord, method.name, false), &method) << method.name;
    }
    for (uint32_t id : {1u, 11u, 19u, 0x9000020au, 0x8000000au, 0xfffffffeu}) {
      EXPECT_EQ(FindMethodById(kLongRecord, id), nullptr) << id;
    }
    EXPECT_EQ(FindMethodByName(kLongRecord, "AdxdZ", false), nullptr);
  }
}

// One id in two records, at different places: each finds its own method.
TEST(FindMethodById, AnIdTwoRecordsShareFindsEachRecordsOwnMethod) {
  std::vector<MethodRecord> reversed(std::rbegin(kLongMethods), std::rend(kLongMethods));
  const InterfaceRecord other{nullptr, 0, reversed.data(), 18, nullptr, 0, "Test.Reversed"};
  for (int round = 0; round < 2; ++round) {
    for (const MethodRecord& method : kLongMethods) {
      const MethodRecord* mine = FindMethodById(kLongRecord, method.id);
      const MethodRecord* theirs = FindMethodById(other, method.id);
      ASSERT_NE(theirs, nullptr) << method.name;
      EXPECT_EQ(mine, &method);
      EXPECT_GE(theirs, reversed.data());
      EXPECT_LT(theirs, reversed.data() + reversed.size());
      EXPECT_EQ(theirs->id, method.id);
    }
  }
}

// A record made where an earlier one was, over the very same list whose
// ids were rewritten (a module unloaded, another loaded in its place):
// every id is found as the list says now, and an old id no longer is.
TEST(FindMethodById, ARecordRewrittenInPlaceIsSearchedAsItIsNow) {
  std::vector<MethodRecord> methods(std::begin(kLongMethods), std::end(kLongMethods));
  auto* slot = new InterfaceRecord{nullptr, 0, methods.data(), 18, nullptr, 0, "Test.Rewritten"};
  for (uint32_t version = 0; version < 3; ++version) {
    for (size_t i = 0; i < methods.size(); ++i) {
      // Each version moves every id one place on, and adds new ones.
      methods[i].id = 0x7000 + 32 * version + static_cast<uint32_t>((i + version) % methods.size());
    }
    for (int round = 0; round < 2; ++round) {
      for (const MethodRecord& method : methods) {
        EXPECT_EQ(FindMethodById(*slot, method.id), &method) << version << " " << method.name;
      }
      if (version > 0) {
        EXPECT_EQ(FindMethodById(*slot, 0x7000 + 32 * (version - 1)), nullptr) << version;
      }
    }
  }
  delete slot;
}

// A record at one address over a new list of as many methods each time,
// the old list freed first: the table made for the old list points into
// freed memory and must not be read (the sanitizer build would tell).
TEST(FindMethodById, ARecordOverANewListOfTheSameLengthFindsTheNewList) {
  auto* slot = new InterfaceRecord{};
  auto methods = std::make_unique<std::vector<MethodRecord>>(std::begin(kLongMethods), std::end(kLongMethods));
  for (uint32_t version = 0; version < 3; ++version) {
    auto fresh = std::make_unique<std::vector<MethodRecord>>(std::begin(kLongMethods), std::end(kLongMethods));
    for (MethodRecord& method : *fresh) method.id += 0x100 * version;
    methods = std::move(fresh);
    *slot = InterfaceRecord{nullptr, 0, methods->data(), 18, nullptr, 0, "Test.Renewed"};
    for (const MethodRecord& method : *methods) {
      EXPECT_EQ(FindMethodById(*slot, method.id), &method) << version << " " << method.name;
      EXPECT_EQ(FindMethodByName(*slot, method.name, false), &method) << version << " " << method.name;
    }
    EXPECT_EQ(FindMethodById(*slot, 0x7fff0000), nullptr);
  }
  delete slot;
}

// Threads that meet a record first at once: one makes its table, the others
// walk the list meanwhile or read the published table; all find every id.
TEST(FindMethodById, ThreadsMeetingANewRecordAtOnceAllFindEveryId) {
  std::vector<MethodRecord> methods(std::begin(kLongMethods), std::end(kLongMethods));
  const InterfaceRecord record{nullptr, 0, methods.data(), 18, nullptr, 0, "Test.Raced"};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        for (const MethodRecord& method : methods) {
          if (FindMethodById(record, method.id) != &method) wrong.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(InvokeMethodByName, CallsTheNamedMethodInOneCall) {
  const Variant three[] = {Variant(int32_t{3})};
  Variant result;
  EXPECT_TRUE(InvokeMethodByName(kRecord, nullptr, "Delta", false, three, 1, result));
  EXPECT_EQ(result.ToLong(), 30);
  EXPECT_TRUE(InvokeMethodByName(kRecord, nullptr, "delta", true, three, 1, result));
  EXPECT_FALSE(InvokeMethodByName(kRecord, nullptr, "delta", false, three, 1, result));
  EXPECT_EQ(result.ToLong(), 30) << "a miss leaves the result";
  EXPECT_THROW(InvokeMethodByName(kRecord, nullptr, "Delta", false, three, 2, result), Common::Error);
}

}  // namespace
}  // namespace Processor

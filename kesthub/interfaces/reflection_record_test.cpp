#include "interfaces/reflection_record.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "interfaces/member_info.h"

namespace Processor {
namespace {

Variant* Tagged(Variant* result, void*, Variant* arguments) {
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

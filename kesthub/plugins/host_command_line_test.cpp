// The host's command line as the launcher writes it, and what it refuses:
// a table of lines, then every truncation and every single-bit flip of the
// launcher's two forms, each either refused with a cleared line or parsed
// into names that stay inside argv and are safe for a socket path.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "plugins/host_command_line_test_support.h"

namespace {

struct Case {
  const char* what;
  std::string bytes;  // NUL-separated words after the program's name
  int result;
  uint32_t permanent;
  // Null beside a DONE result means the text is not compared, as for the longest name; the
  // soundness check still applies.
  const char* endpoint;
  // Unlike the endpoint, null here is an expectation of its own: the parsed line must name no
  // plug-in.
  const char* plugin;
};

// Puts a NUL between words and none at the end: "/permanent" and "/endpoint:e" give 10 + 1 + 11 =
// 22 bytes. The separator depends on text being there already, so an empty first word would
// vanish.
std::string Line(std::initializer_list<const char*> words) {
  std::string bytes;
  for (const char* word : words) {
    if (!bytes.empty()) bytes.push_back('\0');
    bytes += word;
  }
  return bytes;
}

TEST(HostCommandLine, ReadsTheLaunchersFormsAndRefusesEverythingElse) {
  // The two names sit on either side of the limit: one of exactly KESTRUM_HOST_NAME_LIMIT
  // characters must pass, and one character more must be refused.
  const std::string longName(KESTRUM_HOST_NAME_LIMIT + 1, 'a');
  const std::string limitName(KESTRUM_HOST_NAME_LIMIT, 'a');
  const Case cases[] = {
      {"attachable", Line({"/permanent", "/endpoint:Greeter"}), KESTRUM_HOST_DONE, 1, "Greeter", nullptr},
      {"one client", Line({"/endpoint:0b0c6f1e-2a3d-4c5b-8e9f-0a1b2c3d4e5f"}), KESTRUM_HOST_DONE, 0,
       "0b0c6f1e-2a3d-4c5b-8e9f-0a1b2c3d4e5f", nullptr},
      {"a plug-in word", Line({"/endpoint:e", "Counter"}), KESTRUM_HOST_DONE, 0, "e", "Counter"},
      {"both and a word", Line({"/permanent", "/endpoint:e", "Counter"}), KESTRUM_HOST_DONE, 1, "e", "Counter"},
      {"longest name", Line({("/endpoint:" + limitName).c_str()}), KESTRUM_HOST_DONE, 0, nullptr, nullptr},
      {"nothing", "", KESTRUM_HOST_USAGE, 0, nullptr, nullptr},
      {"no endpoint", Line({"/permanent"}), KESTRUM_HOST_USAGE, 0, nullptr, nullptr},
      {"empty endpoint", Line({"/endpoint:"}), KESTRUM_HOST_USAGE, 0, nullptr, nullptr},
      {"order swapped", Line({"/endpoint:e", "/permanent"}), KESTRUM_HOST_USAGE, 0, nullptr, nullptr},
      {"two words after", Line({"/endpoint:e", "A", "B"}), KESTRUM_HOST_USAGE, 0, nullptr, nullptr},
      {"twice permanent", Line({"/permanent", "/permanent", "/endpoint:e"}), KESTRUM_HOST_USAGE, 0, nullptr, nullptr},
      {"a path", Line({"/endpoint:../../tmp/x"}), KESTRUM_HOST_USAGE, 0, nullptr, nullptr},
      {"a slash", Line({"/endpoint:a/b"}), KESTRUM_HOST_USAGE, 0, nullptr, nullptr},
      {"a backslash", Line({"/endpoint:a\\b"}), KESTRUM_HOST_USAGE, 0, nullptr, nullptr},
      {"a space", Line({"/endpoint:a b"}), KESTRUM_HOST_USAGE, 0, nullptr, nullptr},
      {"a dot first", Line({"/endpoint:.hidden"}), KESTRUM_HOST_USAGE, 0, nullptr, nullptr},
      {"a control byte", Line({"/endpoint:a\tb"}), KESTRUM_HOST_USAGE, 0, nullptr, nullptr},
      {"too long", Line({("/endpoint:" + longName).c_str()}), KESTRUM_HOST_USAGE, 0, nullptr, nullptr},
      {"a bad plug-in word", Line({"/endpoint:e", "a/b"}), KESTRUM_HOST_USAGE, 0, nullptr, nullptr},
      {"letter case", Line({"/Permanent", "/endpoint:e"}), KESTRUM_HOST_USAGE, 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostTest::Words words(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    // Filled with values that no case expects, so a parser that returns without setting or
    // clearing a field is caught. The parsed names point into `words`, which must therefore
    // outlive the line.
    KestrumHostCommandLine line{9, "x", "y"};
    ASSERT_EQ(words.Parse(&line), c.result);
    EXPECT_EQ(line.permanent, c.permanent);
    if (c.result != KESTRUM_HOST_DONE) {
      EXPECT_EQ(line.endpoint, nullptr);
      EXPECT_EQ(line.plugin, nullptr);
      continue;
    }
    EXPECT_TRUE(HostTest::Sound(words, line));
    if (c.endpoint != nullptr) {
      EXPECT_STREQ(line.endpoint, c.endpoint);
    }
    if (c.plugin != nullptr) {
      EXPECT_STREQ(line.plugin, c.plugin);
    } else {
      EXPECT_EQ(line.plugin, nullptr);
    }
  }
}

TEST(HostCommandLine, NullArgumentsAreUsageErrors) {
  // Starts out filled, so the null endpoint after the first call shows that the line is cleared
  // even when there is no argv to read.
  KestrumHostCommandLine line{1, "x", "y"};
  EXPECT_EQ(KestrumHostParseCommandLine(2, nullptr, &line), KESTRUM_HOST_USAGE);
  EXPECT_EQ(line.endpoint, nullptr);
  char program[] = "host";
  char endpoint[] = "/endpoint:e";
  char* argv[] = {program, endpoint, nullptr};
  EXPECT_EQ(KestrumHostParseCommandLine(2, argv, nullptr), KESTRUM_HOST_USAGE);
  // A null word inside the count.
  char* holes[] = {program, nullptr, nullptr};
  EXPECT_EQ(KestrumHostParseCommandLine(2, holes, &line), KESTRUM_HOST_USAGE);
}

// Does not say which outcome is right, since damaged input may still be a valid line: flipping the
// lowest bit of the G in "Greeter" gives "Freeter". Either result must keep its own promise: sound
// names, or a fully cleared line.
void CheckOne(const std::string& bytes) {
  HostTest::Words words(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  KestrumHostCommandLine line{9, "x", "y"};
  const int result = words.Parse(&line);
  if (result == KESTRUM_HOST_DONE) {
    EXPECT_TRUE(HostTest::Sound(words, line));
  } else {
    // A failed ASSERT leaves this helper but not the calling test, which goes on with its next
    // input.
    ASSERT_EQ(result, KESTRUM_HOST_USAGE);
    EXPECT_EQ(line.endpoint, nullptr);
    EXPECT_EQ(line.plugin, nullptr);
    EXPECT_EQ(line.permanent, 0u);
  }
}

// The first form has 10 + 1 + 17 = 28 bytes, giving 29 prefixes, from empty to whole, and 28 * 8 =
// 224 flips. The second has 36 bytes, giving 37 and 288.
TEST(HostCommandLine, EveryTruncationAndBitFlipIsRefusedOrSafe) {
  for (const std::string& whole :
       {Line({"/permanent", "/endpoint:Greeter"}), Line({"/endpoint:0b0c6f1e-2a3d-4c5b", "Counter"})}) {
    for (size_t size = 0; size <= whole.size(); ++size) CheckOne(whole.substr(0, size));
    for (size_t at = 0; at < whole.size(); ++at) {
      for (int bit = 0; bit < 8; ++bit) {
        std::string flipped = whole;
        // The separators are flipped too: bit 5 turns a NUL into a space, which joins two words
        // into one. The xor is done in int, so the result is cast back to char.
        flipped[at] = static_cast<char>(flipped[at] ^ (1 << bit));
        CheckOne(flipped);
      }
    }
  }
}

}  // namespace

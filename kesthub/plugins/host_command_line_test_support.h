// A host's command line as bytes, for the parser's fuzz harness and its
// truncation and bit-flip tests: the words after the program's own name,
// each ended by a NUL (a last word without one still counts), at most
// kMaxWords of them. Tests only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kesthub/host.h"

namespace HostTest {

constexpr size_t kMaxWords = 8;

struct Words {
  std::vector<std::string> words{"host"};
  std::vector<char*> argv;

  Words(const uint8_t* data, size_t size) {
    std::string word;
    bool open = false;
    for (size_t i = 0; i < size && words.size() <= kMaxWords; ++i) {
      if (data[i] == 0) {
        words.push_back(word);
        word.clear();
        open = false;
      } else {
        word.push_back(static_cast<char>(data[i]));
        open = true;
      }
    }
    if (open && words.size() <= kMaxWords) words.push_back(word);
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
  }
  int Parse(KestrumHostCommandLine* line) {
    return KestrumHostParseCommandLine(static_cast<int>(words.size()), argv.data(), line);
  }
};

// Whether a parsed line keeps the parser's promises: the endpoint (and a
// plug-in name) are words of argv and names a socket path can carry.
inline bool Sound(const Words& words, const KestrumHostCommandLine& line) {
  auto inArgv = [&](const char* text) {
    for (size_t i = 1; i + 1 < words.argv.size(); ++i) {
      const char* word = words.argv[i];
      if (text >= word && text <= word + words.words[i].size()) return true;
    }
    return false;
  };
  auto named = [](const char* text) {
    if (text == nullptr || *text == '\0' || *text == '.') return false;
    size_t length = 0;
    for (const char* c = text; *c != '\0'; ++c, ++length) {
      if (*c == '/' || *c == '\\' || static_cast<unsigned char>(*c) <= 0x20 ||
          static_cast<unsigned char>(*c) >= 0x7f) {
        return false;
      }
    }
    return length <= KESTRUM_HOST_NAME_LIMIT;
  };
  if (!inArgv(line.endpoint) || !named(line.endpoint)) return false;
  if (line.plugin != nullptr && (!inArgv(line.plugin) || !named(line.plugin))) return false;
  return line.permanent <= 1;
}

}  // namespace HostTest

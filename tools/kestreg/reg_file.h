// The .reg text format of kestreg's import and export: a version header,
// [root\path] sections and one "name"=data line per value, UTF-8. Pure text
// work; kestreg.cpp reads and writes the registry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win32/registry.h"

namespace Kestreg {

constexpr char kHeader[] = "Windows Registry Editor Version 5.00";
// A .reg file larger than this is refused before it is read.
constexpr size_t kMaxFileSize = 64u * 1024u * 1024u;
// Hex data lines are wrapped to stay within this many columns.
constexpr size_t kLineWidth = 80;

struct Value {
  std::u16string name;  // empty: the default value, written @
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  bool remove = false;  // "name"=-
};

struct Section {
  std::u16string path;  // the root's full name, then the sub-key path
  bool remove = false;  // [-path]: delete the key and everything below it
  std::vector<Value> values;
};

// The root named by the first component of `path` (HKEY_LOCAL_MACHINE or
// HKLM, HKEY_CURRENT_USER or HKCU, without case), the rest as `subKey`, and
// the root's full name. False for any other root.
bool SplitRoot(const std::u16string& path, HKEY* root, std::u16string* subKey,
               std::u16string* rootName);

// Strict UTF-8 to UTF-16; false on malformed input.
bool FromUtf8(const std::string& text, std::u16string* out);
// Unpaired surrogates become U+FFFD.
std::string ToUtf8(const std::u16string& text);

// Parses a whole file (UTF-8, with or without a byte-order mark; UTF-16LE
// with its mark is read too). Checks every name and size against the
// registry's limits, so that an import either applies a file that can be
// stored or nothing at all. On the first fault answers false with
// "line N: what".
bool Parse(const std::string& bytes, std::vector<Section>* sections, std::string* error);

// The text of a file, with the header; the inverse of Parse.
std::string Format(const std::vector<Section>& sections);
// One value line (hex data may continue on further lines), without the
// final newline.
std::string FormatValue(const Value& value);

}  // namespace Kestreg

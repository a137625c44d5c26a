// Test support for the sibling libraries: the names a shared library
// exports, read from the dynamic symbol table of its file, so that a test
// can check that the C entry points are all another module sees.
#pragma once

#include <dlfcn.h>
#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace siblings_test {

// The file of the shared library that holds `function`.
inline std::string LibraryOf(const void* function) {
  Dl_info info{};
  if (dladdr(function, &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

// Names of the defined global and weak symbols of the 32-bit ELF file.
// Empty when the file cannot be read or is no such file.
inline std::set<std::string> ExportedSymbols(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::set<std::string> names;
  if (bytes.size() < sizeof(Elf32_Ehdr)) return names;
  Elf32_Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS32) return names;
  auto section = [&](size_t index, Elf32_Shdr& out) {
    size_t at = header.e_shoff + index * sizeof(Elf32_Shdr);
    if (index >= header.e_shnum || at + sizeof out > bytes.size()) return false;
    std::memcpy(&out, bytes.data() + at, sizeof out);
    return true;
  };
  for (size_t i = 0; i < header.e_shnum; ++i) {
    Elf32_Shdr symbols, strings;
    if (!section(i, symbols) || symbols.sh_type != SHT_DYNSYM || !section(symbols.sh_link, strings)) continue;
    if (symbols.sh_offset + symbols.sh_size > bytes.size() || strings.sh_offset + strings.sh_size > bytes.size()) {
      return names;
    }
    for (size_t at = symbols.sh_offset; at + sizeof(Elf32_Sym) <= symbols.sh_offset + symbols.sh_size;
         at += sizeof(Elf32_Sym)) {
      Elf32_Sym symbol;
      std::memcpy(&symbol, bytes.data() + at, sizeof symbol);
      int binding = ELF32_ST_BIND(symbol.st_info);
      if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK)) continue;
      if (symbol.st_name >= strings.sh_size) continue;
      const char* name = bytes.data() + strings.sh_offset + symbol.st_name;
      names.insert(std::string(name, strnlen(name, strings.sh_size - symbol.st_name)));
    }
  }
  return names;
}

}  // namespace siblings_test

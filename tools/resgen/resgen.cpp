// resgen: builds the library's resource members from their sources as a ZIP
// archive: written to its own file, which the build links into
// libkesthub.so as the section the resource loader reads (strip keeps it),
// or appended to a built library file, as the start-up probe of the tests
// carries it.
//
//   resgen --messages messages.txt --strings strings.txt
//          [--archive resources.zip] [--append library.so] [--output-dir dir]
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/resgen/message_table.h"
#include "tools/resgen/source_text.h"
#include "tools/resgen/string_table.h"
#include "tools/resgen/zip_writer.h"

namespace {

std::string ReadSource(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Resgen::SourceError(path + ": cannot be read");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteMember(const std::string& dir, const Resgen::ArchiveMember& member) {
  std::string path = dir + "/" + member.name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(member.data.data()),
            static_cast<std::streamsize>(member.data.size()));
  if (!out) throw Resgen::ArchiveError("cannot write " + path);
}

int Usage() {
  std::fprintf(stderr,
               "usage: resgen --messages FILE --strings FILE [--archive FILE] "
               "[--append LIBRARY] [--output-dir DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string messages, strings, archive, append, outputDir;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (option == "--messages") {
      messages = value;
    } else if (option == "--strings") {
      strings = value;
    } else if (option == "--archive") {
      archive = value;
    } else if (option == "--append") {
      append = value;
    } else if (option == "--output-dir") {
      outputDir = value;
    } else {
      return Usage();
    }
  }
  if (messages.empty() || strings.empty()) return Usage();
  try {
    std::vector<Resgen::ArchiveMember> members = {
        {"kesthub.msg",
         Resgen::BuildMessageTable(Resgen::ParseMessageSource(ReadSource(messages), messages))},
        {"kesthub.xml",
         Resgen::BuildStringTable(Resgen::ParseStringSource(ReadSource(strings), strings))},
    };
    if (!outputDir.empty()) {
      for (const auto& member : members) WriteMember(outputDir, member);
    }
    if (!archive.empty()) Resgen::WriteArchive(archive, members);
    if (!append.empty()) Resgen::AppendArchive(append, members);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "resgen: %s\n", error.what());
    return 1;
  }
  return 0;
}

// kestmodule: writes and shows the module descriptor of a plug-in library or
// host program, the member "ifx_module.xml" of the ZIP archive appended to
// the file. The build runs it last on each plug-in (kesthub_add_plugin):
// strip drops what follows the ELF sections, so strip before, never after.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/kestmodule/module_file.h"

namespace {

// Scripts see these values and the usage text lists them, so the two change together.
enum Exit { kDone = 0, kNotFound = 1, kUsage = 2, kFailure = 3 };

constexpr char kUsageText[] =
    "usage: kestmodule <command> <arguments>\n"
    "  set <file> --protocol <n> [--version <major>.<minor>.<build>]\n"
    "                      appends the descriptor, replacing one appended before\n"
    "  show <file>         prints the descriptor as the plug-in manager reads it\n"
    "Numbers are decimal, unsigned 32-bit.\n"
    "Exit codes: 0 done, 1 no descriptor, 2 usage, 3 other failure.\n";

// Answers the exit code, so that a caller can print and leave in one `return Usage(...)`.
int Usage(const std::string& why) {
  std::fprintf(stderr, "kestmodule: %s\n%s", why.c_str(), kUsageText);
  return kUsage;
}

// Checks the whole command line before it touches the file, so a bad option leaves the file as it
// was. An option given twice takes its last value.
int Set(int argc, char** argv) {
  if (argc < 3) return Usage("set needs a file");
  const std::string file = argv[2];
  Kestmodule::Descriptor descriptor;
  bool haveProtocol = false;
  // Options come in pairs after the file: for `set lib.so --protocol 19 --version 1.2.3` argc is 7
  // and i takes 3 and 5.
  for (int i = 3; i < argc; i += 2) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return Usage(option + " needs a value");
    const std::string value = argv[i + 1];
    if (option == "--protocol") {
      const std::optional<uint32_t> number = Kestmodule::ParseNumber(value);
      if (!number) return Usage("not a protocol number: " + value);
      descriptor.protocol = *number;
      haveProtocol = true;
    } else if (option == "--version") {
      if (!Kestmodule::ParseVersion(value, descriptor)) return Usage("not a version A.B.C: " + value);
    } else {
      return Usage("unknown option " + option);
    }
  }
  // A flag and not a test for 0, since 0 is a number ParseNumber accepts. A version left out stays
  // 0.0.0.
  if (!haveProtocol) return Usage("set needs --protocol");
  try {
    Kestmodule::WriteDescriptor(file, descriptor);
  } catch (const Kestmodule::ModuleFileError& error) {
    std::fprintf(stderr, "kestmodule: %s: %s\n", file.c_str(), error.what());
    return kFailure;
  }
  return kDone;
}

int Show(int argc, char** argv) {
  if (argc != 3) return Usage("show needs exactly one file");
  const std::string file = argv[2];
  try {
    const std::optional<Kestmodule::Descriptor> d = Kestmodule::ReadDescriptor(file);
    // An empty result means that no descriptor was found and is exit 1; a descriptor with a number
    // that cannot be converted throws and ends in exit 3.
    if (!d) {
      std::fprintf(stderr, "kestmodule: %s: no module descriptor\n", file.c_str());
      return kNotFound;
    }
    std::printf("protocol %u\nversion %u.%u.%u\n", d->protocol, d->major, d->minor, d->build);
  } catch (const Kestmodule::ModuleFileError& error) {
    std::fprintf(stderr, "kestmodule: %s: %s\n", file.c_str(), error.what());
    return kFailure;
  }
  return kDone;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("no command");
  const std::string command = argv[1];
  if (command == "set") return Set(argc, argv);
  if (command == "show") return Show(argc, argv);
  if (command == "--help" || command == "help") {
    // Help that was asked for goes to standard output with exit 0; the same text after a mistake
    // goes to standard error with exit 2.
    std::fputs(kUsageText, stdout);
    return kDone;
  }
  return Usage("unknown command " + command);
}

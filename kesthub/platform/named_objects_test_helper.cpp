// The second process of the named-object class tests; reports on stdout.
//   map NAME BYTES   NamedFileMapping::Create of the name with opening
//                    allowed: prints "existed" or "new", then the bytes in hex
//   hold NAME        NamedMutex::Create, Wait, prints "held", sleeps
// Any failure prints "error <code>" and exits 1.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/error.h"
#include "platform/named_objects.h"

int main(int argc, char** argv) {
  if (argc < 3) return 99;
  const std::string mode = argv[1];
  const std::string narrow = argv[2];
  const std::u16string name(narrow.begin(), narrow.end());
  try {
    if (mode == "map" && argc >= 4) {
      bool existed = false;
      const auto bytes = static_cast<DWORD>(std::atoi(argv[3]));
      auto mapping = Processor::NamedFileMapping::Create(bytes, name, true, &existed);
      std::cout << (existed ? "existed" : "new") << std::endl;
      const auto* view = static_cast<const unsigned char*>(mapping->View());
      std::string hex;
      for (DWORD i = 0; i < bytes; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", view[i]);
        hex += pair;
      }
      std::cout << hex << std::endl;
      return 0;
    }
    if (mode == "hold") {
      auto mutex = Processor::NamedMutex::Create(name);
      mutex->Wait();
      std::cout << "held" << std::endl;
      for (;;) pause();
    }
  } catch (const Common::Error& error) {
    std::cout << "error " << error.Code() << std::endl;
    return 1;
  }
  return 98;
}

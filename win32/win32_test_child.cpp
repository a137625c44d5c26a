// The child program of the process tests: exits with a given code, waits to
// be killed, or writes what it was started with to a file.
//   exit CODE [SLEEP_MS]   sleeps (optional), then exits with CODE
//   wait                   waits for a signal
//   argv FILE              writes its arguments, each followed by a NUL
//   pwd FILE               writes its working directory
//   env FILE NAME          writes the value of NAME ("<unset>" when unset)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int WriteFile(const char* path, const std::string& text) {
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return 100;
  const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && ok ? 0 : 101;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 99;
  const std::string mode = argv[1];
  if (mode == "exit" && argc >= 3) {
    if (argc >= 4) usleep(static_cast<useconds_t>(std::atoi(argv[3])) * 1000u);
    return std::atoi(argv[2]);
  }
  if (mode == "wait") {
    for (;;) pause();
  }
  if (mode == "argv" && argc >= 3) {
    std::string text;
    for (int i = 0; i < argc; ++i) {
      text += argv[i];
      text += '\0';
    }
    return WriteFile(argv[2], text);
  }
  if (mode == "pwd" && argc >= 3) {
    char buffer[4096];
    if (getcwd(buffer, sizeof buffer) == nullptr) return 102;
    return WriteFile(argv[2], buffer);
  }
  if (mode == "env" && argc >= 4) {
    const char* value = std::getenv(argv[3]);
    return WriteFile(argv[2], value != nullptr ? value : "<unset>");
  }
  return 98;
}

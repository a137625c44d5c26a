// A test copy of the shared library (libkesthub_startup_probe.so: the
// library's objects, its load and unload, and this file) that reports what
// its start-up left and what its unload runs, line by line, to a file the
// test names. Used by startup_test through startup_child.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/cleanup_list.h"
#include "core/library_startup.h"
#include "core/message_table.h"
#include "core/ref_object.h"
#include "core/utf8_text.h"
#include "platform/resource_loader.h"

namespace {

int reportFile = -1;

void Report(const std::string& line) {
  if (reportFile < 0) return;
  const std::string text = line + "\n";
  if (write(reportFile, text.data(), text.size()) < 0) {
    // Nothing to do: the test sees the line missing.
  }
}

void ReportEvent(const char* event) { Report(event); }

std::string Utf8(const char16_t* text) {
  if (text == nullptr) return "(null)";
  std::string out;
  Utf16ToUtf8(out, text);
  return out;
}

// An owner that only the clean-up list keeps alive.
class ListedOwner : public virtual Processor::RefObject {
 public:
  ListedOwner() : entry_(this) {}
  ~ListedOwner() override { Report("owner released"); }

 private:
  Processor::CleanupEntry entry_;
};

void FirstMetaClassTeardown() { Report("metaclass teardown 1"); }
void SecondMetaClassTeardown() { Report("metaclass teardown 2"); }

}  // namespace

extern "C" __attribute__((visibility("default"))) int StartupProbeInstall(const char* reportPath) {
  reportFile = open(reportPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (reportFile < 0) return 0;
  Report("message 424: " + Utf8(MessageText(424)));
  try {
    Report("plugins_key: " + Utf8(Processor::GetResourceString("plugins_key")));
  } catch (...) {
    Report("plugins_key: raised");
  }
  Report(std::string("collector attached: ") +
         (Processor::AttachedCollector() != 0 ? "yes" : "no"));
  Processor::RegisterMetaClassTeardown(&FirstMetaClassTeardown);
  Processor::RegisterMetaClassTeardown(&SecondMetaClassTeardown);
  auto* owner = new ListedOwner();
  owner->Release();  // the list's references keep it
  Report("owners listed: " + std::to_string(Processor::CleanupList::Process().Count()));
  Processor::SetStartupObserver(&ReportEvent);
  return 1;
}

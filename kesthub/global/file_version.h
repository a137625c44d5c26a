// "Kestrum.FileVersion" objects: a version as its display text and its
// major, minor and build numbers as texts, made by the Global services
// CreateFileVersion (from a version text) and CreateDefaultFileVersion.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "global/global_services.h"

namespace Kestrum {

// Immutable after construction; any thread.
class FileVersionImpl final : public virtual FileVersion {
 public:
  FileVersionImpl(const Processor::String& displayName, const Processor::String& major,
                  const Processor::String& minor, const Processor::String& build)
      : displayName_(displayName), major_(major), minor_(minor), build_(build) {}

  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return StandaloneAnswer<FileVersion>(this, id);
  }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<FileVersion>();
  }

  Processor::String Major() override { return major_; }
  Processor::String Minor() override { return minor_; }
  Processor::String Build() override { return build_; }
  Processor::String DisplayName() override { return displayName_; }

 private:
  Processor::String displayName_;
  Processor::String major_;
  Processor::String minor_;
  Processor::String build_;
};

// Up to three numbers read from `text` as "%d.%d.%d" reads them: white
// space and a sign before each, exactly one '.' between them; reading
// stops at the first character that does not fit, and a number not read
// is 0. A number beyond 32 bits is clamped, as the C library's reading is.
std::array<int32_t, 3> ReadVersionNumbers(std::string_view text) noexcept;

// DisplayName is the text widened byte by byte; the numbers are written
// through a "########" number pattern. Formatting errors pass on.
Processor::ResultRef<FileVersion> CreateFileVersion(std::string_view text);
// "0.0.0", "0", "0", "0".
Processor::ResultRef<FileVersion> CreateDefaultFileVersion();

}  // namespace Kestrum

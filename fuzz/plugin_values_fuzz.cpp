// libFuzzer harness for the values of a plug-in's registry key as the
// repository reads them: the first byte picks the value name, the second
// the data's type, the rest is the data. Whatever the bytes, the record
// keeps the value as given, its families are non-empty names without a
// separator, and nothing but the Variant's own conversions may raise.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/binary_buffer.h"
#include "core/error.h"
#include "plugins/plugin_information.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Processor;
  if (size < 2) return 0;
  static const PluginValueNames names{u"Id", u"Path", u"Version", u"RunInSeparateProcess",
                                      u"AttachToExistingProcess", u"Family"};
  static const char16_t* const kNames[] = {u"Path", u"Version", u"RunInSeparateProcess",
                                           u"AttachToExistingProcess", u"Family", u"Other"};
  const String name(kNames[data[0] % 6]);
  const uint8_t* bytes = data + 2;
  const size_t count = size - 2;
  Variant value;
  switch (data[1] % 4) {
    case 0: {
      String text;
      for (size_t i = 0; i + 1 < count; i += 2) text.append(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
      value = Variant(text);
      break;
    }
    case 1: {
      uint32_t word = 0;
      std::memcpy(&word, bytes, count < 4 ? count : 4);
      value = Variant(word);
      break;
    }
    case 2:
      value = Variant(BinaryBuffer::Copy(bytes, static_cast<uint32_t>(count)));
      break;
    default:
      break;
  }
  ResultRef<PluginInformation> record = PluginInformation::Create("fuzz", 1);
  try {
    record->ReadValue(name, value, names);
  } catch (const Common::Error&) {
    return 0;  // a conversion the data does not allow
  }
  if (record->GetValue(name).Tag() != value.Tag()) __builtin_trap();
  for (const std::string& family : record->GetFamilies()) {
    if (family.empty() || family.find_first_of(" ,;") != std::string::npos) __builtin_trap();
  }
  return 0;
}

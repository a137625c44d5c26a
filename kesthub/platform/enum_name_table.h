// Enum-name tables: the names of an enumeration's values, built from the
// texts of its declaration, for error texts and traces that name a value
// ("TString" rather than 4). The Variant names its tags through the "Type"
// table.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace Processor {

// Error of a value that no entry names (message 342, fields "ErrorValue"
// and "EnumTypeName").
constexpr uint32_t kErrorEnumValueUnknown = 0x10073;
constexpr uint64_t kEnumValueUnknownLineTag = 0xd864380ee514f17a;
constexpr uint32_t kMessageEnumValueUnknown = 342;

struct EnumNameEntry {
  std::string name;
  int32_t value;
};

// The entries of one enumeration, in declaration order. Immutable once
// built; any number of threads may read it.
class EnumNameTable {
 public:
  // Each declaration text is "Name", "Name = 5" or the like: the name runs
  // to the first space, "=", tab or the end; the value is the first decimal
  // number after it (digits only: a sign is not read), else one more than
  // the previous entry's value (0 for the first).
  EnumNameTable(std::string enumName, std::initializer_list<const char*> declarations);
  EnumNameTable(std::string enumName, const char* const* declarations, size_t count);

  const std::string& EnumName() const noexcept { return enumName_; }
  const std::vector<EnumNameEntry>& Entries() const noexcept { return entries_; }
  // The first entry, in declaration order, of that value; null when none.
  const char* Find(int32_t value) const noexcept;

 private:
  void Add(const char* declaration, int32_t& counter);

  std::string enumName_;
  std::vector<EnumNameEntry> entries_;
};

// The name of `value`. A value no entry has raises Common::Error 0x10073
// "Failed to convert value "<value>" of enumerator "<enumeration>" to
// string value." with the narrow fields "ErrorValue" and "EnumTypeName".
const char* GetEnumName(const EnumNameTable& table, int32_t value);

// The "Type" table: the Variant tag names "TDate" (0) to "TEmpty" (13).
const EnumNameTable& VariantTypeNames();

}  // namespace Processor

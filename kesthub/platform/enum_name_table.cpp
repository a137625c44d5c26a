/*
 * Builds tables of enumeration names from declaration texts and looks values up in them. The
 * constructor passes a running counter through Add, so an entry without a number continues from
 * the one before it. GetEnumName turns a failed Find into a thrown error whose record carries the
 * value and the enumeration's name as fields.
 */
#include "platform/enum_name_table.h"

#include <charconv>
#include <cstring>
#include <string_view>

#include "core/error.h"
#include "core/message_table.h"
#include "core/format_text.h"
#include "core/variant.h"
#include "core/utf8_text.h"

namespace Processor {
namespace {

// The order is the meaning: no text holds a digit, so each tag's value is its position, as with
// "TString" at 4. A name inserted in the middle would shift those after it.
constexpr const char* kVariantTypeDeclarations[] = {
    "TDate",      "TDouble", "TLong",       "TULong", "TString",  "TLong64", "TULong64",
    "TInterface", "TBinary", "TIdentifier", "TBool",  "TVariant", "TError",  "TEmpty",
};

bool EndsName(char c) { return c == ' ' || c == '=' || c == '\t' || c == 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  // Lowest byte first: 0x10073 goes out as 73 00 01 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutText(std::vector<uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

// A record with two narrow fields has no builder of its own; its byte form
// read back gives exactly that record, its fields listed in this order.
ErrorRecordRef UnknownValueRecord(const std::string& valueText, const std::string& enumName) {
  const Processor::String text = Processor::FormatText2(
      Processor::String(MessageText(kMessageEnumValueUnknown)),
      Processor::Variant(Processor::String(valueText.c_str())),
      Processor::Variant(Processor::String(enumName.c_str())));
  std::string utf8;
  Utf16ToUtf8(utf8, text.getBuffer(), static_cast<size_t>(text.length()));

  // The layout is the version, the code, the two halves of the line tag and the text, then for
  // each field its name, the byte 'A' and its value. Texts end in a 0 byte, so their order and
  // terminators must match what Deserialize reads.
  std::vector<uint8_t> bytes;
  bytes.push_back(kErrorBytesVersion);
  PutU32(bytes, kErrorEnumValueUnknown);
  PutU32(bytes, LineTagA(kEnumValueUnknownLineTag));
  PutU32(bytes, LineTagB(kEnumValueUnknownLineTag));
  PutText(bytes, utf8);
  PutText(bytes, "ErrorValue");
  bytes.push_back('A');
  PutText(bytes, valueText);
  PutText(bytes, "EnumTypeName");
  bytes.push_back('A');
  PutText(bytes, enumName);
  bytes.push_back(0);  // the record's end
  ErrorRecordRef record = ErrorRecord::Deserialize(bytes.data(), bytes.size());
  // If the bytes do not read back, the caller still gets the right code and line tag, though not
  // the two fields.
  if (!record) return MakeError(kEnumValueUnknownLineTag, kErrorEnumValueUnknown);
  return record;
}

}  // namespace

EnumNameTable::EnumNameTable(std::string enumName, std::initializer_list<const char*> declarations)
    : EnumNameTable(std::move(enumName), declarations.begin(), declarations.size()) {}

EnumNameTable::EnumNameTable(std::string enumName, const char* const* declarations, size_t count)
    : enumName_(std::move(enumName)) {
  entries_.reserve(count);
  int32_t counter = 0;
  // A null declaration becomes an entry with an empty name and still uses up a value.
  for (size_t i = 0; i < count; ++i)
    Add(declarations[i] != nullptr ? declarations[i] : "", counter);
}

void EnumNameTable::Add(const char* declaration, int32_t& counter) {
  const char* end = declaration;
  while (!EndsName(*end)) ++end;
  // The counter is the default value and stands unless a number is parsed below.
  EnumNameEntry entry{std::string(declaration, end), counter};
  const char* digits = end;
  while (*digits != 0 && !IsDigit(*digits)) ++digits;
  if (*digits != 0) {
    int32_t value = 0;
    // Parsing stops at the first character that is no digit, so "K = 0x10" gives 0.
    const auto parsed = std::from_chars(digits, digits + std::strlen(digits), value);
    // A number too large for 32 bits counts as no number.
    if (parsed.ec == std::errc()) entry.value = value;
  }
  // Wraps as 32-bit arithmetic does rather than overflowing.
  counter = static_cast<int32_t>(static_cast<uint32_t>(entry.value) + 1u);
  entries_.push_back(std::move(entry));
}

const char* EnumNameTable::Find(int32_t value) const noexcept {
  for (const EnumNameEntry& entry : entries_) {
    // The pointer is into the entry's own string and is good only as long as the table lives.
    if (entry.value == value) return entry.name.c_str();
  }
  return nullptr;
}

const char* GetEnumName(const EnumNameTable& table, int32_t value) {
  if (const char* name = table.Find(value)) return name;
  throw Common::Error(UnknownValueRecord(std::to_string(value), table.EnumName()));
}

const EnumNameTable& VariantTypeNames() {
  // Never destroyed: error paths may name a tag while the process exits.
  static const EnumNameTable* const table =
      new EnumNameTable("Type", kVariantTypeDeclarations, std::size(kVariantTypeDeclarations));
  return *table;
}

}  // namespace Processor

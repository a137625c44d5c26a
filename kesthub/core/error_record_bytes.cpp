// The byte form of error records: writing a chain and reading it back. The
// reader takes bytes from other processes and the network, so every length
// it uses is one it found inside the data.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/error_record.h"
#include "core/utf8_text.h"

namespace {

// Code, line tag A and B.
constexpr size_t kRecordHead = 12;

// Low byte first whatever the host's byte order, so 0x00010070 is written as 70 00 01 00; GetU32
// is the inverse.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The length is not stored. The reader ends the text at the first 0 byte, so a 0 inside it would
// cut it short and shift what follows.
void PutText(std::vector<uint8_t>& out, const char* text, size_t length) {
  out.insert(out.end(), reinterpret_cast<const uint8_t*>(text),
             reinterpret_cast<const uint8_t*>(text) + length);
  out.push_back(0);
}

// Grows the capacity by at least half, so that a record with many fields does not reallocate for
// each one. With 90 of 100 bytes used and 20 more wanted, 110 are needed and 150 are reserved.
void Grow(std::vector<uint8_t>& out, size_t more) {
  const size_t needed = out.size() + more;
  if (needed <= out.capacity()) return;
  size_t next = out.capacity() + out.capacity() / 2;
  out.reserve(next > needed ? next : needed);
}

void WriteRecord(std::vector<uint8_t>& out, const ErrorRecord* r) {
  std::string utf8;
  Processor::String text = r->Text();
  Utf16ToUtf8(utf8, text.getBuffer(), static_cast<size_t>(text.length()));
  // The 2 is the text's 0 byte and the record's closing 0.
  Grow(out, kRecordHead + utf8.size() + 2);
  PutU32(out, r->code);
  PutU32(out, r->lineTagA);
  PutU32(out, r->lineTagB);
  PutText(out, utf8.data(), utf8.size());

  const char* names = r->FieldNames();
  if (names == nullptr) names = "";
  std::string name;
  // The terminating 0 ends a name just as a comma does, so the last name is written before the
  // loop stops: for "n,w" the comma writes n and the 0 writes w.
  for (const char* p = names;; ++p) {
    if (*p != ',' && *p != 0) {
      name.push_back(*p);
      continue;
    }
    // An empty name would begin with a 0 byte, which the reader takes for the end of the record.
    if (!name.empty()) {
      // The type is found by trying the lookups in turn: narrow, then wide, and a name that
      // neither answers for is written as a number.
      if (const char* narrow = r->NarrowField(name.c_str()); narrow != nullptr) {
        const size_t n = std::strlen(narrow);
        // The 3 is the name's 0, the type byte and the value's 0.
        Grow(out, name.size() + n + 3);
        PutText(out, name.data(), name.size());
        out.push_back('A');
        PutText(out, narrow, n);
      } else if (const char16_t* wide = r->WideField(name.c_str()); wide != nullptr) {
        Utf16ToUtf8(utf8, wide);
        Grow(out, name.size() + utf8.size() + 3);
        PutText(out, name.data(), name.size());
        out.push_back('W');
        PutText(out, utf8.data(), utf8.size());
      } else {
        const uint64_t v = r->NumberField(name.c_str());
        // The 10 is the name's 0, the type byte and the eight bytes of the number.
        Grow(out, name.size() + 10);
        PutText(out, name.data(), name.size());
        out.push_back('N');
        // Low half first, so the eight bytes are one little-endian number: 0x80070005 becomes 05
        // 00 07 80 00 00 00 00.
        PutU32(out, static_cast<uint32_t>(v));
        PutU32(out, static_cast<uint32_t>(v >> 32));
      }
    }
    name.clear();
    if (*p == 0) break;
  }
  // Stands where the next field's name would start, which is how the reader tells the end from
  // another field.
  out.push_back(0);
}

uint32_t GetU32(const uint8_t* p) {
  // Each byte is widened before its shift, since p[3] << 24 on a promoted int could reach the sign
  // bit. Going byte by byte also asks no alignment of p.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// One field as found in the data; `value` points into the data.
struct FieldView {
  // Points into the data as well, so a view is good only as long as the caller's bytes are.
  const char* name;
  size_t nameLength;
  uint8_t type;
  const uint8_t* value;
  size_t valueLength;  // "A"/"W": bytes before the 0; "N": 8
};

// Reads one record at [p, end): answers a new record (count 1) and moves p
// past its closing 0 byte, or answers null on a code of 0 or the first fault.
class RecordReader {
 public:
  RecordReader(const uint8_t*& p, const uint8_t* end) : p_(p), end_(end) {}

  ErrorRecord* Read() {
    // Works on a copy of the cursor, so a record given up halfway leaves the caller's position at
    // its start.
    const uint8_t* p = p_;
    if (static_cast<size_t>(end_ - p) < kRecordHead) return nullptr;
    const uint32_t code = GetU32(p);
    if (code == 0) return nullptr;  // ends the chain
    const uint32_t a = GetU32(p + 4);
    const uint32_t b = GetU32(p + 8);
    p += kRecordHead;

    const uint8_t* textEnd = FindNul(p);
    if (textEnd == nullptr) return nullptr;
    Processor::String text;
    if (!Utf8ToUtf16(text, p, static_cast<size_t>(textEnd - p)) || text.isBogus()) return nullptr;
    p = textEnd + 1;

    // Check every field before building anything.
    fields_.clear();
    for (;;) {
      if (p >= end_) return nullptr;  // no closing 0 byte
      if (*p == 0) break;
      FieldView f{};
      const uint8_t* nameEnd = FindNul(p);
      // Counted from the name's 0, three bytes must remain: that 0, the type and at least one byte
      // of value, since even an empty text has its 0.
      if (nameEnd == nullptr || end_ - nameEnd < 3) return nullptr;
      f.name = reinterpret_cast<const char*>(p);
      f.nameLength = static_cast<size_t>(nameEnd - p);
      // "," joins the names of a record; a name holding one could not be
      // told apart from two.
      if (std::memchr(p, ',', f.nameLength) != nullptr) return nullptr;
      f.type = nameEnd[1];
      f.value = nameEnd + 2;
      if (f.type == 'A' || f.type == 'W') {
        const uint8_t* valueEnd = FindNul(f.value);
        if (valueEnd == nullptr) return nullptr;
        f.valueLength = static_cast<size_t>(valueEnd - f.value);
        p = valueEnd + 1;
      } else if (f.type == 'N') {
        // Compares the room left instead of forming f.value + 8, which could point beyond the end
        // of the data.
        if (end_ - f.value < 8) return nullptr;
        f.valueLength = 8;
        // A number may contain 0 bytes, so it is skipped by its fixed size and not by a search.
        p = f.value + 8;
      } else {
        return nullptr;
      }
      if (!Push(f)) return nullptr;
    }
    ErrorRecord* r = Build(code, a, b, text);
    if (r != nullptr) p_ = p + 1;
    return r;
  }

 private:
  const uint8_t* FindNul(const uint8_t* from) const {
    if (from >= end_) return nullptr;
    return static_cast<const uint8_t*>(std::memchr(from, 0, static_cast<size_t>(end_ - from)));
  }

  bool Push(const FieldView& f) {
    try {
      fields_.push_back(f);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  // Works in two passes that must agree: the first adds up the sizes, the second fills the block.
  // The order is a 32-byte head, the offset of the names, one offset per field, the text, the
  // joined names, then each field as type, name and value. With an empty text and one narrow field
  // a = "x", the text is at 40, the names at 42, the field at 44, and the end is 49.
  ErrorRecord* Build(uint32_t code, uint32_t a, uint32_t b, const Processor::String& text) {
    const size_t n = fields_.size();
    // Sizes are sums of lengths found in the data, each below its size.
    size_t size = 36 + 4 * n;
    const size_t textAt = size;
    size += 2 * static_cast<size_t>(text.length()) + 2;
    const size_t namesAt = size;
    // The 1 pays for the comma after a name or, after the last name, for the closing 0. Without
    // fields that 0 still needs its byte.
    for (const FieldView& f : fields_) size += f.nameLength + 1;
    if (n == 0) size += 1;
    std::vector<Processor::String> wide;
    try {
      wide.reserve(n);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    for (const FieldView& f : fields_) {
      size += 1 + f.nameLength + 1;
      if (f.type == 'A') size += f.valueLength + 1;
      if (f.type == 'N') size += 8;
      if (f.type == 'W') {
        Processor::String value;
        if (!Utf8ToUtf16(value, f.value, f.valueLength) || value.isBogus()) return nullptr;
        // The pad is counted even where the value turns out to start at an even offset, so size is
        // an upper bound of what the second pass uses.
        size += 1 + 2 * static_cast<size_t>(value.length()) + 2;  // pad, units, NUL
        wide.push_back(value);
      }
    }
    // Offsets and totalSize are 32-bit fields, so a larger block could not be described.
    if (size > UINT32_MAX) return nullptr;
    // The zero fill supplies the terminators after the text, names and values, which the second
    // pass steps over without writing.
    auto* block = static_cast<uint8_t*>(std::calloc(1, size));
    if (block == nullptr) return nullptr;
    auto* r = reinterpret_cast<ErrorRecord*>(block);
    r->count = 1;
    r->code = code;
    r->subError = nullptr;
    r->kind = &kParsedErrorKind;
    r->lineTagA = a;
    r->lineTagB = b;
    r->textOffset = static_cast<uint32_t>(textAt);
    std::memcpy(block + textAt, text.getBuffer(), 2 * static_cast<size_t>(text.length()));
    auto putOffset = [&](size_t at, size_t value) {
      const uint32_t v = static_cast<uint32_t>(value);
      std::memcpy(block + at, &v, sizeof v);
    };
    putOffset(32, namesAt);
    size_t at = namesAt;
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) block[at++] = ',';
      std::memcpy(block + at, fields_[i].name, fields_[i].nameLength);
      at += fields_[i].nameLength;
    }
    block[at++] = 0;
    // Counts the wide fields alone, because the first pass stored a converted string just for
    // those, in field order.
    size_t w = 0;
    for (size_t i = 0; i < n; ++i) {
      const FieldView& f = fields_[i];
      putOffset(36 + 4 * i, at);
      block[at++] = f.type;
      std::memcpy(block + at, f.name, f.nameLength);
      at += f.nameLength + 1;
      if (f.type == 'A') {
        std::memcpy(block + at, f.value, f.valueLength);
        at += f.valueLength + 1;
      } else if (f.type == 'N') {
        uint64_t v = static_cast<uint64_t>(GetU32(f.value)) |
                     static_cast<uint64_t>(GetU32(f.value + 4)) << 32;
        // Copied as bytes because the number can land at any offset.
        std::memcpy(block + at, &v, sizeof v);
        at += 8;
      } else {
        if ((at & 1) != 0) ++at;  // UTF-16 values are read in place
        const Processor::String& value = wide[w++];
        std::memcpy(block + at, value.getBuffer(), 2 * static_cast<size_t>(value.length()));
        at += 2 * static_cast<size_t>(value.length()) + 2;
      }
    }
    // The real end, which is below the allocated size when a counted pad was not used.
    r->totalSize = static_cast<uint32_t>(at);
    return r;
  }

  const uint8_t*& p_;
  const uint8_t* end_;
  std::vector<FieldView> fields_;
};

}  // namespace

std::vector<uint8_t> ErrorRecord::Serialize(const ErrorRecord* record) noexcept {
  std::vector<uint8_t> out;
  try {
    out.push_back(kErrorBytesVersion);
    size_t depth = 0;
    // A record of code 0 ends the chain here as it does in the reader, and records beyond the
    // depth limit are left out.
    for (const ErrorRecord* r = record;
         r != nullptr && r->code != 0 && depth < kMaxErrorChainDepth; r = r->subError, ++depth) {
      WriteRecord(out, r);
    }
  } catch (const std::bad_alloc&) {
    // Out of memory gives no bytes at all, which differs from the lone version byte written for no
    // record.
    return {};
  }
  return out;
}

ErrorRecordRef ErrorRecord::Deserialize(const uint8_t* data, size_t size) noexcept {
  // The smallest input worth reading is the version byte and a full head, 13 bytes.
  if (data == nullptr || size <= kRecordHead || data[0] != kErrorBytesVersion) return nullptr;
  const uint8_t* p = data + 1;
  const uint8_t* const end = data + size;
  ErrorRecordRef top;
  ErrorRecord* last = nullptr;
  try {
    RecordReader reader(p, end);
    for (size_t depth = 0; depth < kMaxErrorChainDepth; ++depth) {
      if (static_cast<size_t>(end - p) < kRecordHead) break;
      ErrorRecord* r = reader.Read();
      // A faulty record ends the chain, and the records read before it are kept.
      if (r == nullptr) break;
      if (last == nullptr) {
        // The new record's count of 1 passes to top, and each later record's count to the link
        // above it, so releasing top releases the chain.
        top = ErrorRecordRef::Adopt(r);
      } else {
        last->subError = r;  // the chain's reference
      }
      last = r;
    }
  } catch (const std::bad_alloc&) {
    // The records built so far are the answer.
  }
  return top;
}

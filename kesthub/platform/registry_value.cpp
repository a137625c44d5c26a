// RegistryValue (registry_value.h): the typed reads and writes.
#include "platform/registry_value.h"

#include <cstring>

#include "interfaces/interface_cast.h"
#include "platform/registry_key.h"

namespace Processor {
namespace {

// A text as read (ReadText, ReadString) as a TString: a single terminating
// NUL goes, the final pair of a multi-string stays.
Variant TextVariant(const std::u16string& text) {
  // The character before the last decides. A lone NUL becomes the empty text and "a\0" becomes
  // "a", while "a\0\0" keeps all three characters.
  size_t length = text.size();
  if (length > 0 && text[length - 1] == 0 && (length == 1 || text[length - 2] != 0)) --length;
  return Variant(String(text.data(), static_cast<int32_t>(length)));
}

// Only the tail counts. "a\0b" gives false, so such a text becomes a multi-string only when the
// caller passes that kind.
bool EndsInTwoNuls(const std::u16string& text) {
  const size_t n = text.size();
  return n >= 2 && text[n - 1] == 0 && text[n - 2] == 0;
}

}  // namespace

// wideName_ is built from the member name_, because the parameter has been moved from by then.
// This relies on name_ being declared before wideName_.
RegistryValue::RegistryValue(RegistryKey* key, String name, uint32_t size, uint32_t type)
    : key_(this, key), name_(std::move(name)), wideName_(WideOf(name_)), size_(size), type_(type) {}

RegistryValue::~RegistryValue() = default;

InterfaceRef RegistryValue::GetInterface(uint32_t id) {
  // Only the value's own interfaces: nothing is asked of the interface registry.
  return OwnCast<RegistryValueNode>(this, id);
}

MetaClass* RegistryValue::GetMetaClass() const {
  return InterfaceMetaClass<RegistryValueNode>::Instance();
}

// Two separate relaxed stores: each word is whole by itself, but the pair does not change as one
// unit for a reader on another thread.
void RegistryValue::Record(uint32_t size, uint32_t type) noexcept {
  size_.store(size, std::memory_order_relaxed);
  type_.store(type, std::memory_order_relaxed);
}

void RegistryValue::Get(Variant& out, bool expand) { GetTyped(out, nullptr, expand); }

// A text written this way becomes REG_SZ, or REG_MULTI_SZ when it ends in two NULs. REG_EXPAND_SZ
// can only be asked for through SetTyped.
bool RegistryValue::Set(const Variant& value) { return SetTyped(kRegistryTextPlain, value); }

// The recorded type, not the one stored now, picks the read. The data itself is fetched anew on
// each call.
void RegistryValue::GetTyped(Variant& out, uint32_t* kind, bool expand) {
  if (kind != nullptr) *kind = kRegistryTextPlain;
  // The counted references stay in locals so that the key and the root outlast path and access,
  // which are obtained from them.
  const ResultRef<RegistryKey> key = key_.Deref();
  const ResultRef<RegistryRootKey> root = key->Root();
  const RegistryAccess& access = root->Access();
  const std::u16string& path = key->WidePath();
  switch (RecordedType()) {
    case REG_NONE:
      // Type 0 is also what a value that did not exist has recorded, so it reads as TEmpty without
      // a look at the registry until a Set records another type.
      out = Variant();
      return;
    case REG_SZ:
      out = TextVariant(access.ReadText(path, wideName_, std::u16string()));
      return;
    case REG_EXPAND_SZ:
      if (kind != nullptr) *kind = kRegistryTextExpandable;
      out = TextVariant(expand ? access.ReadString(path, wideName_, std::u16string())
                               : access.ReadText(path, wideName_, std::u16string()));
      return;
    case REG_DWORD:
      // 0 is the fallback, so a REG_DWORD holding 3 bytes reads as 0u, the same as a stored zero.
      out = Variant(static_cast<uint32_t>(access.ReadDword(path, wideName_, 0)));
      return;
    case REG_MULTI_SZ:
      if (kind != nullptr) *kind = kRegistryTextMulti;
      out = TextVariant(access.ReadText(path, wideName_, std::u16string()));
      return;
    case REG_QWORD:
      out = ReadQuadWord(*key);
      return;
    default:
      out = ReadBinary(*key);
      return;
  }
}

Variant RegistryValue::ReadQuadWord(const RegistryKey& key) const {
  const RegistryAccess& access = key.Root()->Access();
  // A stored size other than 8 would leave part of the number unread.
  DWORD size = 0;
  if (!access.QueryValueInfo(key.WidePath(), wideName_, &size, nullptr) || size != 8) {
    // TEmpty and not 0, so an unreadable number differs from a stored zero, unlike in the
    // REG_DWORD case.
    return Variant();
  }
  uint64_t bits = 0;
  if (!access.ReadValue(key.WidePath(), wideName_, &bits, sizeof bits, REG_QWORD)) {
    return Variant();
  }
  // Signed whichever tag wrote it: a TULong64 of 0x8000000000000001 comes back as a negative
  // TLong64 with the same bits.
  return Variant(static_cast<int64_t>(bits));
}

Variant RegistryValue::ReadBinary(const RegistryKey& key) {
  const RegistryAccess& access = key.Root()->Access();
  const DWORD type = RecordedType();
  DWORD size = RecordedSize();
  // The read does not tell how many bytes it wrote, so the size is checked
  // again afterwards: a value that grew fails the read, one that shrank
  // leaves the buffer's tail unwritten. Either way it is read again at the
  // size it has now.
  for (int attempt = 0; attempt < kMaxBinaryReadAttempts; ++attempt) {
    // Checked on every pass and before the allocation, since from the second pass on the size is
    // whatever another writer left in the registry.
    if (size > RegistryAccess::kMaxReadBytes) return Variant();
    BinaryRef buffer = BinaryBuffer::Create(size);
    const bool read = access.ReadValue(key.WidePath(), wideName_, buffer->Data(), size, type);
    DWORD now = 0;
    if (!access.QueryValueInfo(key.WidePath(), wideName_, &now, nullptr)) return Variant();
    // With 6 bytes recorded and 2 stored, the read may succeed, but now is 2: the buffer is
    // dropped and the next pass asks for 2.
    if (read && now == size) {
      size_.store(size, std::memory_order_relaxed);
      return Variant(std::move(buffer));
    }
    if (!read && now == size) return Variant();  // unreadable, not resized
    size = now;
  }
  return Variant();
}

// The record changes only after the registry took the write, so a refused or failed one leaves the
// size and type as they were.
bool RegistryValue::SetTyped(uint32_t kind, const Variant& value) {
  const ResultRef<RegistryKey> key = key_.Deref();
  const ResultRef<RegistryRootKey> root = key->Root();
  const RegistryAccess& access = root->Access();
  const std::u16string& path = key->WidePath();
  switch (value.Tag()) {
    case TLong:
    case TULong:
    case TBool: {
      DWORD number = 0;
      if (value.Tag() == TLong) {
        // The sign is not kept: -5 is stored as 0xFFFFFFFB and reads back as that TULong.
        number = static_cast<DWORD>(value.ToLong());
      } else if (value.Tag() == TULong) {
        number = value.ToULong();
      } else {
        number = value.GetBool() ? 1 : 0;
      }
      if (!access.SetDword(path, wideName_, number)) return false;
      Record(sizeof number, REG_DWORD);
      return true;
    }
    case TString:
    case TIdentifier: {
      const std::u16string text = WideOf(value.ToString());
      // Only the plain kind gives way to the two NULs; an expandable text that ends in them stays
      // REG_EXPAND_SZ.
      if (kind == kRegistryTextPlain && EndsInTwoNuls(text)) kind = kRegistryTextMulti;
      DWORD type = REG_NONE;
      switch (kind) {
        case kRegistryTextPlain: type = REG_SZ; break;
        case kRegistryTextExpandable: type = REG_EXPAND_SZ; break;
        case kRegistryTextMulti: type = REG_MULTI_SZ; break;
        default: return false;
      }
      if (!access.SetString(path, wideName_, text, type)) return false;
      // Two bytes for each UTF-16 unit, with no terminating NUL counted: "plain text" records 20.
      Record(static_cast<uint32_t>(text.size() * 2), type);
      return true;
    }
    case TLong64:
    case TULong64: {
      const uint64_t bits = value.Tag() == TLong64 ? static_cast<uint64_t>(value.ToLong64())
                                                   : value.ToULong64();
      if (!access.SetValue(path, wideName_, &bits, sizeof bits, REG_QWORD)) return false;
      Record(sizeof bits, REG_QWORD);
      return true;
    }
    case TBinary: {
      const BinaryRef buffer = value.GetBinary();
      static const uint8_t kNoBytes = 0;
      const uint32_t size = buffer ? buffer->Size() : 0;
      // An empty or null buffer still passes a valid address along with size 0, so the write gets
      // no null pointer and stores an empty REG_BINARY.
      const void* data = size != 0 ? static_cast<const void*>(buffer->Data()) : &kNoBytes;
      if (!access.SetValue(path, wideName_, data, size, REG_BINARY)) return false;
      Record(size, REG_BINARY);
      return true;
    }
    case TEmpty:
      // Reports what the deletion did: false when there was no such value.
      if (!key->DeleteValue(name_)) return false;
      // Later reads now give TEmpty by the REG_NONE case. The object stays usable, and another Set
      // creates the value again.
      Record(0, REG_NONE);
      return true;
    default:
      return false;
  }
}

}  // namespace Processor

#include "interfaces/reflection_record.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "core/error.h"
#include "core/valgrind_annotations.h"
#include "interfaces/interface_ids.h"

namespace Processor {
namespace {

constexpr std::string_view kCreateBy = "CreateBy";
constexpr std::string_view kCreateInstance = "CreateInstance";

// Lower bound of `name` in a list sorted by name, then an exact test.
template <typename R>
const R* FindSorted(const R* list, uint32_t count, std::string_view name) noexcept {
  uint32_t low = 0;
  uint32_t high = count;
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    if (CompareNames(list[middle].name, name) < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low < count && CompareNames(list[low].name, name) == 0) return &list[low];
  return nullptr;
}

template <typename R>
const R* FindByName(const R* list, uint32_t count, std::string_view name, bool ignoreCase) noexcept {
  if (count == 0) return nullptr;
  if (!ignoreCase) return FindSorted(list, count, name);
  for (uint32_t i = 0; i < count; i++) {
    if (NamesEqualIgnoringCase(list[i].name, name)) return &list[i];
  }
  return nullptr;
}

// Hashed tables of records' method names and ids, made on a record's first
// exact lookup by name or by id and kept for the life of the process (a
// record is a static table, and there are few). A table only speeds the
// search up: every hit is checked against the record itself, so a record at
// the address of an earlier one (a record that is not static, or one of a
// module unloaded since) finds its methods all the same, through the plain
// search when its table does not fit.
class MethodNameTable {
 public:
  explicit MethodNameTable(const InterfaceRecord& record)
      : methods_(record.methods), count_(record.methodCount) {
    uint32_t size = 8;
    uint32_t bits = 3;
    while (size < 2 * count_) {
      size *= 2;
      bits++;
    }
    mask_ = size - 1;
    shift_ = 32 - bits;
    slots_ = std::make_unique<NameSlot[]>(size);
    idSlots_ = std::make_unique<const MethodRecord*[]>(size);
    for (uint32_t i = 0; i < size; i++) {
      slots_[i] = NameSlot{nullptr, 0, nullptr};
      idSlots_[i] = nullptr;
    }
    for (uint32_t i = 0; i < count_; i++) {
      const char* name = methods_[i].name;
      const auto length = static_cast<uint32_t>(std::strlen(name));
      uint32_t at = Hash(std::string_view(name, length)) & mask_;
      while (slots_[at].method != nullptr) at = (at + 1) & mask_;
      slots_[at] = NameSlot{&methods_[i], length, name};
      // The first method of an id only, as a walk in record order finds it
      // (a record that repeats an id is ill-formed, but stays answered).
      bool seen = false;
      for (at = IdHash(methods_[i].id) & mask_; idSlots_[at] != nullptr; at = (at + 1) & mask_) {
        if (idSlots_[at]->id == methods_[i].id) seen = true;
      }
      if (!seen) idSlots_[at] = &methods_[i];
    }
  }

  bool Describes(const InterfaceRecord& record) const noexcept {
    return record.methods == methods_ && record.methodCount == count_;
  }
  // The method named exactly `name`, or null. Only for a record the table
  // describes: its list is the one the slots point into.
  const MethodRecord* Find(std::string_view name) const noexcept {
    const size_t n = name.size();
    if (n < 4) [[unlikely]] return FindShort(name);
    // The name's first and last four units (overlapping below eight) are
    // both its hash and the first test of a candidate, loaded once.
    const char* wanted = name.data();
    const uint32_t head = Word(wanted);
    const uint32_t tail = Word(wanted + n - 4);
    // The length the table knew first, then the record's own name. Each
    // slot holds what a probe reads, so a probe touches one line.
    for (uint32_t at = WordsHash(head, tail, n) & mask_;; at = (at + 1) & mask_) {
      const NameSlot& slot = slots_[at];
      if (slot.method == nullptr) return nullptr;
      if (slot.length != n) continue;
      // The very text the table measured has that many units before its
      // terminator: up to eight, its first and last four say it all. A
      // longer one, or a name the record points elsewhere since, is
      // compared out of line, so the probe keeps its few values in
      // registers.
      const char* text = slot.method->name;
      if (text == slot.name && n <= 8) [[likely]] {
        if (Word(text) == head && Word(text + n - 4) == tail && text[n] == '\0') return slot.method;
      } else if (SameName(text, slot.name, name)) {
        return slot.method;
      }
    }
  }

  // The method of id `id`, or null; only for a record the table describes.
  // The slots were filled from the list when the table was made: a list
  // rewritten since is read as it is now, so a slot counts only when the
  // method it points at still has the id (ids are unique in a record, so
  // that method is the one the walk finds).
  const MethodRecord* FindId(uint32_t id) const noexcept {
    for (uint32_t at = IdHash(id) & mask_;; at = (at + 1) & mask_) {
      const MethodRecord* method = idSlots_[at];
      if (method == nullptr || method->id == id) return method;
    }
  }

  // `text` (NUL-terminated) is exactly `name`.
  static bool NameIs(const char* text, std::string_view name) noexcept {
    for (char c : name) {
      if (*text == '\0' || *text != c) return false;
      text++;
    }
    return *text == '\0';
  }

  static uint32_t Word(const char* at) noexcept {
    uint32_t w;
    std::memcpy(&w, at, sizeof w);
    return w;
  }

  // `text` (NUL-terminated) is exactly `name`, which is at least four
  // units long; `measured` is the text the table counted name.size() units
  // in, compared a word at a time when `text` is still it.
  [[gnu::noinline]] static bool SameName(const char* text, const char* measured,
                                         std::string_view name) noexcept {
    if (text != measured) return NameIs(text, name);
    const char* wanted = name.data();
    const size_t n = name.size();
    for (size_t i = 0; i + 4 < n; i += 4) {
      if (Word(text + i) != Word(wanted + i)) return false;
    }
    return Word(text + n - 4) == Word(wanted + n - 4) && text[n] == '\0';
  }

  // A name of under four units, by its slots' lengths and then unit by unit.
  [[gnu::noinline]] const MethodRecord* FindShort(std::string_view name) const noexcept {
    for (uint32_t at = Hash(name) & mask_;; at = (at + 1) & mask_) {
      const NameSlot& slot = slots_[at];
      if (slot.method == nullptr) return nullptr;
      if (slot.length == name.size() && NameIs(slot.method->name, name)) return slot.method;
    }
  }

  // The length and the first and last four units, mixed: names of one
  // record rarely agree on all three, a hit is checked in full anyway, and
  // a long name costs no more to hash than a short one. A name of under
  // four units mixes its units one by one.
  static uint32_t WordsHash(uint32_t head, uint32_t tail, size_t n) noexcept {
    const uint32_t mixed = head ^ ((tail << 16) | (tail >> 16)) ^ static_cast<uint32_t>(n);
    return (mixed * 2654435761u) >> 16;
  }
  static uint32_t Hash(std::string_view name) noexcept {
    const size_t n = name.size();
    if (n >= 4) return WordsHash(Word(name.data()), Word(name.data() + n - 4), n);
    uint32_t mixed = static_cast<uint32_t>(n);
    for (size_t i = 0; i < n; i++) {
      mixed ^= static_cast<uint32_t>(static_cast<unsigned char>(name[i])) << (8 * (i + 1));
    }
    return (mixed * 2654435761u) >> 16;
  }

  // Ids are themselves hashes of names: their high bits mix well.
  uint32_t IdHash(uint32_t id) const noexcept { return (id * 2654435761u) >> shift_; }

 private:
  const MethodRecord* methods_;
  uint32_t count_;
  uint32_t mask_ = 0;
  uint32_t shift_ = 29;
  // A method of the list, by Hash of its name, with the name's text and
  // length when measured; null when free.
  struct NameSlot {
    const MethodRecord* method;
    uint32_t length;
    const char* name;
  };
  std::unique_ptr<NameSlot[]> slots_;
  std::unique_ptr<const MethodRecord*[]> idSlots_;  // by IdHash of their ids; null when free
};

// Records with a table, by address; slots are filled once and never
// emptied. Any thread: a table is published whole with a release store.
struct TableSlot {
  const InterfaceRecord* record;
  MethodNameTable* table;
};
constexpr uint32_t kTableSlots = 1024;
constexpr uint32_t kTableProbes = 8;
TableSlot g_tables[kTableSlots];
// The slots' words are only ever read and written atomically; what a table
// holds is handed over by its slot's table word (marked where it is).
bool MarkTables() noexcept {
  KESTHUB_ATOMIC_RANGE(g_tables, sizeof(g_tables));
  return true;
}
[[maybe_unused]] const bool g_tablesMarked = MarkTables();

// The table published in `slot`, which `record` owns; null while its maker
// is still publishing it, or when it describes an earlier record.
inline const MethodNameTable* PublishedTable(const TableSlot& slot,
                                             const InterfaceRecord& record) noexcept {
  const MethodNameTable* table = __atomic_load_n(&slot.table, __ATOMIC_ACQUIRE);
  if (table == nullptr) return nullptr;
  KESTHUB_HAPPENS_AFTER(&slot.table);
  return table->Describes(record) ? table : nullptr;
}

uint32_t RecordSlot(const InterfaceRecord* record) noexcept {
  return static_cast<uint32_t>((reinterpret_cast<uintptr_t>(record) >> 2) * 2654435761u) % kTableSlots;
}

// Kept out of line, so the lookups' path (TableOf finding a made table)
// stays a few instructions without the maker's frame.
[[gnu::noinline]] MethodNameTable* MakeTable(const InterfaceRecord& record) noexcept {
  try {
    return new MethodNameTable(record);
  } catch (...) {
    return nullptr;  // out of memory: the plain search
  }
}

// The table of `record`, made on first use; null when none fits.
[[gnu::noinline]] const MethodNameTable* FindOrMakeTable(const InterfaceRecord& record) noexcept {
  const uint32_t first = RecordSlot(&record);
  for (uint32_t probe = 0; probe < kTableProbes; probe++) {
    TableSlot& slot = g_tables[(first + probe) % kTableSlots];
    const InterfaceRecord* owner = __atomic_load_n(&slot.record, __ATOMIC_ACQUIRE);
    if (owner == &record) return PublishedTable(slot, record);
    if (owner != nullptr) continue;
    const InterfaceRecord* expected = nullptr;
    if (!__atomic_compare_exchange_n(&slot.record, &expected, &record, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
      if (expected == &record) return nullptr;  // another thread makes it
      continue;
    }
    // Out of memory leaves the slot without a table: the sorted search.
    MethodNameTable* made = MakeTable(record);
    KESTHUB_HAPPENS_BEFORE(&slot.table);
    __atomic_store_n(&slot.table, made, __ATOMIC_RELEASE);
    return made;
  }
  return nullptr;
}

// As FindOrMakeTable; a record met before is mostly in its first slot,
// tried here inside the caller's own frame.
inline const MethodNameTable* TableOf(const InterfaceRecord& record) noexcept {
  const TableSlot& slot = g_tables[RecordSlot(&record)];
  if (__atomic_load_n(&slot.record, __ATOMIC_ACQUIRE) == &record) {
    return PublishedTable(slot, record);
  }
  return FindOrMakeTable(record);
}

Variant* ClassMethodUnbound(Variant*, void*, const Variant*) { ThrowNullReference(); }

constexpr MethodRecord kClassMethodMethods[] = {
    {"Apply", 0xce334595, TVariant, 0, &ClassMethodUnbound, nullptr, 0},
    {"Cancel", 0xb6a4901a, TEmpty, 0, &ClassMethodUnbound, nullptr, 0},
    {"Init", 0xa74822ef, TEmpty, 0, &ClassMethodUnbound, nullptr, 0},
    {"Prepare", 0x274e8fb5, TEmpty, 0, &ClassMethodUnbound, nullptr, 0},
};

}  // namespace

constexpr InterfaceRecord kClassMethodRecord = {
    nullptr, 0, kClassMethodMethods, 4, nullptr, 0, "Kestrum.ClassMethod"};
static_assert(RecordIsWellFormed(kClassMethodRecord));

namespace {

// Kept out of line: the exact lookup through a made table, which nearly
// every call takes, then runs without this search's registers and frame.
[[gnu::noinline]] const MethodRecord* FindMethodBySearch(const InterfaceRecord& record,
                                                         std::string_view name,
                                                         bool ignoreCase) noexcept {
  return FindByName(record.methods, record.methodCount, name, ignoreCase);
}

// No table, a miss, or a table of an earlier record at this address; out
// of line for the same reason.
[[gnu::noinline]] const MethodRecord* FindMethodByWalk(const InterfaceRecord& record,
                                                       uint32_t id) noexcept {
  for (uint32_t i = 0; i < record.methodCount; i++) {
    if (record.methods[i].id == id) return &record.methods[i];
  }
  return nullptr;
}

}  // namespace

const MethodRecord* FindMethodByName(const InterfaceRecord& record, std::string_view name,
                                     bool ignoreCase) noexcept {
  if (!ignoreCase && record.methodCount > 4) [[likely]] {
    if (const MethodNameTable* table = TableOf(record)) [[likely]] {
      if (const MethodRecord* found = table->Find(name)) [[likely]] return found;
    }
  }
  return FindMethodBySearch(record, name, ignoreCase);
}

const MethodRecord* FindMethodByIdInTable(const InterfaceRecord& record, uint32_t id) noexcept {
  if (const MethodNameTable* table = TableOf(record)) [[likely]] {
    if (const MethodRecord* found = table->FindId(id)) [[likely]] return found;
  }
  return FindMethodByWalk(record, id);
}

const PropertyRecord* FindPropertyByName(const InterfaceRecord& record, std::string_view name,
                                         bool ignoreCase) noexcept {
  return FindByName(record.properties, record.propertyCount, name, ignoreCase);
}

const PropertyRecord* FindPropertyById(const InterfaceRecord& record, uint32_t id) noexcept {
  for (uint32_t i = 0; i < record.propertyCount; i++) {
    const PropertyRecord& p = record.properties[i];
    if (p.getterId == id || (p.setterId != 0 && p.setterId == id)) return &p;
  }
  return nullptr;
}

const ConstructorRecord* FindConstructorByName(const InterfaceRecord& record,
                                               std::string_view name) noexcept {
  if (name.substr(0, kCreateBy.size()) == kCreateBy) {
    const std::string_view rest = name.substr(kCreateBy.size());
    for (uint32_t i = 0; i < record.constructorCount; i++) {
      const ConstructorRecord& c = record.constructors[i];
      if (c.parameterCount == 0) continue;
      std::string_view left = rest;
      bool all = true;
      for (uint32_t k = 0; k < c.parameterCount; k++) {
        const std::string_view parameter = c.parameters[k].name;
        if (left.substr(0, parameter.size()) != parameter) {
          all = false;
          break;
        }
        left.remove_prefix(parameter.size());
      }
      if (all) return &c;
    }
    return nullptr;
  }
  if (name == kCreateInstance) {
    for (uint32_t i = 0; i < record.constructorCount; i++) {
      if (record.constructors[i].parameterCount == 0) return &record.constructors[i];
    }
  }
  return nullptr;
}

std::string ConstructorName(const ConstructorRecord& constructor) {
  if (constructor.parameterCount == 0) return std::string(kCreateInstance);
  std::string name(kCreateBy);
  for (uint32_t k = 0; k < constructor.parameterCount; k++) name += constructor.parameters[k].name;
  return name;
}

void ThrowWriteOnlyProperty() {
  throw Processor::Error(kSharedRaiserTagA, kSharedRaiserTagB, kErrorWriteOnlyProperty,
                         "The property is write-only.");
}

Variant* WriteOnlyPropertyGetter(Variant*, void*) { ThrowWriteOnlyProperty(); }

}  // namespace Processor

// What the object protocol's tests and benchmarks share: a fresh object
// table over a fake bus whose keys start at 1, with its serving handler; a
// reflected fixture object (required, optional and defaulted parameters;
// read-only, write-only, read-write and default properties; a constructor;
// a TInterface member); and a builder of request bytes word by word, so
// that expected blocks are written independently of TaggedBlockWriter.
// Tests and benchmarks only.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "boundary/error_block.h"
#include "bus/object_table.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_description.h"
#include "interfaces/reflection_record.h"
#include "remoting/object_table_handler.h"
#include "siblings/memhost/memhost.h"
#include "streams/object_table_entries.h"

namespace Processor::testing {

// --- Request and reply bytes ------------------------------------------------

class Words {
 public:
  // The header is code, size and a zero word, 12 bytes in all. The 12 written here is only a
  // placeholder for the second word: Fix() overwrites it with the real length after this and each
  // later append, until Keep() or SetSize() stops it.
  explicit Words(uint32_t code) { U32(code).U32(12).U32(0); }
  Words& U32(uint32_t v) {
    // Copied by memcpy because the offset need not be a multiple of four: an element made by
    // Text() is not padded, so whatever follows it may start at an odd position.
    const size_t at = bytes_.size();
    bytes_.resize(at + 4);
    std::memcpy(bytes_.data() + at, &v, 4);
    return Fix();
  }
  Words& Raw(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + n);
    return Fix();
  }
  // {12, tag, value}
  Words& Word(uint32_t tag, uint32_t value) { return U32(12).U32(tag).U32(value); }
  // {16, tag, low, high}
  Words& Id(uint32_t tag, uint32_t low, uint32_t high) { return U32(16).U32(tag).U32(low).U32(high); }
  Words& Ref(uint32_t low, uint32_t high) { return Id(0x1080006, low, high); }
  Words& Member(uint32_t low) { return Id(0x2090006, low, 0); }
  Words& Flag(uint32_t tag) { return U32(8).U32(tag); }
  // {strlen + 9, tag, text, NUL}
  Words& Text(uint32_t tag, const std::string& text) {
    // The length covers two words, the characters and the NUL: for "Call" it is 4 + 9 = 13, of
    // which 5 bytes are copied from c_str().
    U32(static_cast<uint32_t>(text.size() + 9)).U32(tag);
    Raw(text.c_str(), text.size() + 1);
    return *this;
  }
  // Leaves the size word as it is (malformed blocks).
  Words& Keep() {
    // Freezes the size at its present value; elements appended afterwards lengthen the bytes but
    // not the size word. Call it after the last element the size should count.
    keep_ = true;
    return *this;
  }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  // Points into the vector, so a further append may leave it dangling. Build the block completely
  // before taking this.
  const KestrumTaggedBlock* Block() const {
    return reinterpret_cast<const KestrumTaggedBlock*>(bytes_.data());
  }
  // Puts an arbitrary size in the header and keeps it through later appends. The constructor has
  // already made 12 bytes, so the word at offset 4 exists.
  Words& SetSize(uint32_t size) {
    std::memcpy(bytes_.data() + 4, &size, 4);
    keep_ = true;
    return *this;
  }

 private:
  Words& Fix() {
    // The constructor's first U32 leaves just 4 bytes, where there is no size word to write yet.
    if (!keep_ && bytes_.size() >= 8) {
      const uint32_t size = static_cast<uint32_t>(bytes_.size());
      std::memcpy(bytes_.data() + 4, &size, 4);
    }
    return *this;
  }
  std::vector<uint8_t> bytes_;
  bool keep_ = false;
};

// A reply handed out by a handler, freed at the end of the scope.
class Reply {
 public:
  Reply() = default;
  ~Reply() { KestrumFree(block_); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  // Frees the previous block first, so one Reply can serve several calls in turn. A pointer
  // obtained from get() before this call is no longer valid.
  KestrumTaggedBlock** Out() {
    KestrumFree(block_);
    block_ = nullptr;
    return &block_;
  }
  KestrumTaggedBlock* get() const { return block_; }
  // Copies as many bytes as the block's own size word states, so the result can be compared with
  // Words::Bytes(). No block gives an empty vector.
  std::vector<uint8_t> Bytes() const {
    if (block_ == nullptr) return {};
    const auto* p = reinterpret_cast<const uint8_t*>(block_);
    return {p, p + block_->size};
  }
  // The code of the error the reply carries, 0 for none.
  uint32_t ErrorCode() const {
    // No block and a block without an error element both yield 0; use get() to tell them apart.
    if (block_ == nullptr) return 0;
    TaggedElementView e;
    if (!TaggedBlock::Find(block_, 0x407000a, e)) return 0;
    const ErrorRecordRef record = ErrorFromElement(e);
    return record.Code();
  }

 private:
  KestrumTaggedBlock* block_ = nullptr;
};

// --- A bus that counts, keys from 1 -----------------------------------------

struct FakeBusState {
  uint32_t nextKey = 1;
  std::map<uint32_t, int> registered;  // key -> registrations
  int unregisterCalls = 0;
  bool storageUnregistered = false;
  std::vector<uint8_t> storageBlock;  // what the table registered its storage with
};
// One state for the whole process, shared by the tables made over the fake bus.
inline FakeBusState& BusState() {
  static FakeBusState state;
  return state;
}

// The entries capture nothing and go through BusState() on each call, so resetting that state also
// resets this constant bus.
inline const ObjectTableBus& FakeTableBus() {
  static const ObjectTableBus bus = {
      [] { return BusState().nextKey++; },
      [](uint32_t, uint32_t key, KestrumTaggedBlock**) {
        ++BusState().registered[key];
        return true;
      },
      [](uint32_t, uint32_t*, KestrumTaggedBlock**) -> const KestrumHandlerTable* {
        // No key resolves to a handler table here, and no error block is filled in.
        return nullptr;
      },
      [](uint32_t, uint32_t key, KestrumTaggedBlock**) {
        // Counted before the erase, so failed attempts count too. The erase drops the key whatever
        // its count: after two registrations of key 1, the first call returns true and a second
        // returns false.
        ++BusState().unregisterCalls;
        return BusState().registered.erase(key) != 0;
      },
      [](const KestrumTaggedBlock* params, KestrumTaggedBlock**) -> uint32_t {
        const auto* bytes = reinterpret_cast<const uint8_t*>(params);
        // Keeps a copy of the parameter block, so that a test can inspect it after the call
        // without relying on the caller's memory.
        BusState().storageBlock.assign(bytes, bytes + params->size);
        return 77;
      },
      [](uint32_t, KestrumTaggedBlock**) {
        // Ignores which registration is named; the flag records only that the call took place.
        BusState().storageUnregistered = true;
        return true;
      },
  };
  return bus;
}

// A fresh table whose storage the serving handler answers.
inline ResultRef<ObjectTable> FreshServedTable() {
  // Reset before Create, so that keys start at 1 again and what the new table registers is not
  // wiped. The state and the handler maker are process-wide, so an older table still in use would
  // report into the new state.
  BusState() = FakeBusState();
  SetObjectTableRequestHandlerMaker(&MakeObjectTableHandler);
  return ObjectTable::Create(FakeTableBus(), ObjectTableEntries(), u"/lib/test.so");
}

// The cast is unchecked: it holds only for a table whose handler came from MakeObjectTableHandler,
// as in FreshServedTable(). The reference owns nothing, so keep the table alive while using it.
inline ObjectTableHandler& HandlerOf(const ResultRef<ObjectTable>& table) {
  return static_cast<ObjectTableHandler&>(*table->GetRequestHandler().get());
}

// --- The fixture object ---------------------------------------------------------

inline constexpr uint32_t kFixtureId = 0x55560001;
inline constexpr uint32_t kSecondId = 0x55560002;

class Fixture : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = kFixtureId;
  static constexpr const char kInterfaceName[] = "Test.Fixture";
  int32_t item = 0;
  int32_t value = 0;
  // Has a setter but no getter in the record, so a test checks a write by reading this field
  // directly.
  std::string secret;
  int calls = 0;
};
class Second : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = kSecondId;
};

// A cast from void* adjusts no address, so the pointer must have been a Fixture* when it was
// bound. A FixtureObject* or Second* passed as void* may point elsewhere in the object.
inline Fixture* FixtureOf(void* object) { return static_cast<Fixture*>(object); }
inline Variant* GetItem(Variant* r, void* o) {
  *r = Variant(FixtureOf(o)->item);
  return r;
}
inline void SetItem(void* o, const Variant& v) { FixtureOf(o)->item = v.ToLong(); }
inline Variant* GetOwner(Variant* r, void*) {
  *r = Variant();
  return r;
}
inline void SetSecret(void* o, const Variant& v) { FixtureOf(o)->secret = v.ToIdentifier(); }
inline Variant* GetValue(Variant* r, void* o) {
  *r = Variant(FixtureOf(o)->value);
  return r;
}
inline void SetValue(void* o, const Variant& v) { FixtureOf(o)->value = v.ToLong(); }
inline Variant* CallHandler(Variant* r, void* o, const Variant*) {
  // The arguments are not looked at and the answer is always 1; this count is the trace that the
  // call reached the object.
  FixtureOf(o)->calls++;
  *r = Variant(int32_t{1});
  return r;
}
inline Variant* PingHandler(Variant* r, void*, const Variant*) {
  *r = Variant();
  return r;
}
// Supplies 7 for "Limit", the one parameter of "Call" that has a default function.
inline Variant* DefaultLimit(Variant* r) {
  *r = Variant(uint32_t{7});
  return r;
}
// Constructs nothing: the answer is an empty Variant, whatever the arguments.
inline Variant* ConstructHandler(Variant* r, Variant*) {
  *r = Variant();
  return r;
}

// "Count" is required and the other three are optional. Of those, "Label" and "Peer" have no
// default function, which gives tests an omitted argument both with and without a default.
inline constexpr ParameterRecord kCallParameters[] = {
    {"Count", TLong, 0, 0, nullptr},
    {"Label", TString, 0, 1, nullptr},
    {"Limit", TULong, 0, 1, &DefaultLimit},
    {"Peer", TInterface, kFixtureId, 1, nullptr},
};
inline constexpr ParameterRecord kConstructorParameters[] = {
    {"Name", TString, 0, 0, nullptr},
};
// An accessor that is absent has both a zero member id and a null function: the setter of "Owner",
// the getter of "Secret".
inline constexpr PropertyRecord kFixtureProperties[] = {
    {"Item", 0x61000001, 0x61000002, TLong, 0, &GetItem, &SetItem, kPropertyDefault},
    {"Owner", 0x61000003, 0, TInterface, kFixtureId, &GetOwner, nullptr, 0},
    {"Secret", 0, 0x61000004, TString, 0, nullptr, &SetSecret, 0},
    {"Value", 0x61000006, 0x61000007, TLong, 0, &GetValue, &SetValue, 0},
};
inline constexpr MethodRecord kFixtureMethods[] = {
    {"Call", 0x61000010, TLong, 0, &CallHandler, kCallParameters, 4},
    {"Ping", 0x61000011, TEmpty, 0, &PingHandler, nullptr, 0},
};
inline constexpr ConstructorRecord kFixtureConstructors[] = {
    {&ConstructHandler, 0x61000020, kConstructorParameters, 1},
};
// The counts are written by hand; change them together with the arrays above.
inline constexpr InterfaceRecord kFixtureRecord = {
    kFixtureProperties, 4, kFixtureMethods, 2, kFixtureConstructors, 1, "Test.Fixture"};
static_assert(RecordIsWellFormed(kFixtureRecord));
inline constexpr InterfaceRecord kEmptyRecord = {nullptr, 0, nullptr, 0, nullptr, 0, "Test.Empty"};

// Answers Test.Fixture, Second and its lookup over the record (or over the
// empty record when `empty`).
class FixtureObject final : public Fixture, public Second {
 public:
  explicit FixtureObject(bool empty = false) : empty_(empty) {}
  InterfaceRef GetInterface(uint32_t id) override {
    if (id == kInterfaceLookupId) {
      // Binds the Fixture part explicitly, since the accessors get this address back as void* and
      // FixtureOf() casts it straight to Fixture*. The empty record keeps the same interface id
      // and differs only in having no members.
      ResultRef<InterfaceLookup> lookup =
          MakeRecordDescription(kFixtureId, empty_ ? kEmptyRecord : kFixtureRecord)
              ->BindToObject(static_cast<Fixture*>(this));
      return InterfaceRef::Adopt(lookup.Detach(), MetaClassOf<InterfaceLookup>());
    }
    // Fixture is tried first, and Second is asked only when that cast comes back empty; its
    // answer, empty or not, is final.
    InterfaceRef own = OwnCast<Fixture>(static_cast<Fixture*>(this), id);
    if (!own.Empty()) return own;
    return OwnCast<Second>(static_cast<Second*>(this), id);
  }
  MetaClass* GetMetaClass() const override { return MetaClassOf<Fixture>(); }

 private:
  bool empty_;
};

inline ResultRef<FixtureObject> MakeFixture(bool empty = false) {
  return ResultRef<FixtureObject>::Adopt(new FixtureObject(empty));
}
inline InterfaceRef FixtureRef(const ResultRef<FixtureObject>& object) {
  return MakeInterfaceRef<Fixture>(object.get());
}

}  // namespace Processor::testing

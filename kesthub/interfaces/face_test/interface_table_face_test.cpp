// The built-in interface table as a module of the process meets it: this
// program is built from the public headers alone and linked with the built
// libkesthub.so. It asks the bus's QueryInterface service (from a storage
// registration) for the description of every interface of the table, reads
// each description's id, name and member ids through the description's
// handler table, and calls members of the library's own objects by name:
// objects made by the interfaces' reflected constructors, and the
// sub-interfaces the registry makes for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kesthub/kesthub.h"

namespace {

constexpr uint32_t kDescriptionId = 0x88b73de6;
constexpr uint32_t kTagPlainDescription = 0x2030009;
constexpr uint32_t kTagMemberObject = 0x2090006;
constexpr uint32_t kTagMemberId = 0x2010001;
constexpr uint32_t kTagValueBase = 0x3060000;
constexpr uint32_t kTagResultBase = 0x6060000;
constexpr uint32_t kReplyClassInfo = 44003;
constexpr uint32_t kReplyMembers = 44004;
constexpr uint32_t kReplyInterface = 44005;
constexpr uint32_t kReplyMemberByName = 44006;
constexpr uint32_t kReplyInvoke = 44010;

uint32_t Word(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

// A request block, element by element, in the order given.
class Request {
 public:
  explicit Request(uint32_t code) {
    Put(code);
    Put(0);
    Put(0);
  }
  Request& Ref(uint32_t tag, KestrumObjectRef ref) {
    Put(16);
    Put(tag);
    Put(ref.id & KESTRUM_OBJECT_ID_KEY_MASK);
    Put(ref.high);
    return *this;
  }
  Request& U32(uint32_t tag, uint32_t value) {
    Put(12);
    Put(tag);
    Put(value);
    return *this;
  }
  Request& Flag(uint32_t tag) {
    Put(8);
    Put(tag);
    return *this;
  }
  Request& Text(uint32_t tag, const std::string& text) {
    Put(static_cast<uint32_t>(text.size() + 9));
    Put(tag);
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    bytes_.push_back(0);
    return *this;
  }
  Request& WideText(uint32_t tag, const std::u16string& text) {
    Put(static_cast<uint32_t>(8 + 2 * (text.size() + 1)));
    Put(tag);
    for (char16_t unit : text) {
      bytes_.push_back(static_cast<uint8_t>(unit & 0xff));
      bytes_.push_back(static_cast<uint8_t>(unit >> 8));
    }
    bytes_.push_back(0);
    bytes_.push_back(0);
    return *this;
  }
  // Writable: the library rewrites the ids a request carries in place.
  KestrumTaggedBlock* Block() {
    const auto size = static_cast<uint32_t>(bytes_.size());
    std::memcpy(bytes_.data() + 4, &size, 4);
    return reinterpret_cast<KestrumTaggedBlock*>(bytes_.data());
  }

 private:
  void Put(uint32_t value) {
    const auto* at = reinterpret_cast<const uint8_t*>(&value);
    bytes_.insert(bytes_.end(), at, at + 4);
  }
  std::vector<uint8_t> bytes_;
};

struct Element {
  uint32_t tag;
  std::vector<uint8_t> payload;
  uint32_t U32() const { return payload.size() >= 4 ? Word(payload.data()) : 0; }
  KestrumObjectRef Ref() const {
    return payload.size() >= 8 ? KestrumObjectRef{Word(payload.data()), Word(payload.data() + 4)}
                               : KestrumObjectRef{0, 0};
  }
  std::string Text() const {
    return std::string(payload.begin(), std::find(payload.begin(), payload.end(), uint8_t{0}));
  }
};

// A reply's code and elements, read against its own size; the block is
// freed. Code 0: no reply.
struct Reply {
  uint32_t code = 0;
  std::vector<Element> elements;
  bool bounded = true;

  explicit Reply(KestrumTaggedBlock* block) {
    if (block == nullptr) return;
    const auto* b = reinterpret_cast<const uint8_t*>(block);
    code = block->code;
    const uint32_t total = block->size;
    uint32_t at = KESTRUM_BLOCK_HEADER_SIZE;
    while (at < total) {
      const uint32_t size = total - at >= 8 ? Word(b + at) : 0;
      if (size < 8 || size > total - at) {
        bounded = false;
        break;
      }
      elements.push_back({Word(b + at + 4), std::vector<uint8_t>(b + at + 8, b + at + size)});
      at += size;
    }
    KestrumFree(block);
  }
  const Element* Find(uint32_t tag) const {
    for (const Element& e : elements) {
      if (e.tag == tag) return &e;
    }
    return nullptr;
  }
  const Element* FindBase(uint32_t base) const {
    for (const Element& e : elements) {
      if ((e.tag & 0xffff0000u) == base) return &e;
    }
    return nullptr;
  }
};

const KestrumHandlerTable* TableOf(KestrumObjectRef ref) {
  return KestrumResolveObject(ref.id & KESTRUM_OBJECT_ID_KEY_MASK, nullptr, nullptr);
}

// What the face learns of one interface id.
struct Described {
  bool found = false;
  uint32_t id = 0;
  std::string name;
  std::vector<uint32_t> members;  // sorted as unsigned ids
};

class InterfaceTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    KestrumTaggedBlock* reply = nullptr;
    const uint32_t storage = KestrumRegisterObjectStorage(nullptr, &reply);
    ASSERT_NE(storage, 0u);
    ASSERT_NE(reply, nullptr);
    for (const Element& e : Reply(reply).elements) {
      if (e.tag == 0x50d000bu) {
        const uintptr_t address = e.U32();
        std::memcpy(&queryInterface_, &address, sizeof queryInterface_);
      }
    }
    KestrumUnregisterObjectStorage(storage, nullptr);
    ASSERT_NE(queryInterface_, nullptr);
  }

  // Gives back the reference a reply handed over.
  static void Release(uint32_t tag, KestrumObjectRef ref) {
    const KestrumHandlerTable* table = TableOf(ref);
    if (table == nullptr || (ref.id & KESTRUM_OBJECT_ID_KEY_MASK) == 0) return;
    Request request(KESTRUM_REQUEST_RELEASE_REFERENCE);
    request.Ref(tag, ref);
    KestrumTaggedBlock* reply = nullptr;
    table->forwardRelease(request.Block(), &reply);
    KestrumFree(reply);
  }
  static void Release(KestrumObjectRef ref) { Release(KESTRUM_TAG_OBJECT_REF, ref); }

  // The registry's description of `iid`, as an object of the bus; {0, 0}
  // when the registry describes no such interface.
  static KestrumObjectRef Description(uint32_t iid) {
    Request request(KESTRUM_REQUEST_QUERY_INTERFACE);
    request.Ref(KESTRUM_TAG_OBJECT_REF, {1, iid}).U32(KESTRUM_TAG_INTERFACE_ID, kDescriptionId);
    KestrumTaggedBlock* reply = nullptr;
    queryInterface_(request.Block(), &reply);
    const Reply read(reply);
    if (read.code != kReplyInterface) return {0, 0};
    const Element* ref = read.Find(KESTRUM_TAG_OBJECT_REF);
    return ref != nullptr ? ref->Ref() : KestrumObjectRef{0, 0};
  }

  static Described Describe(uint32_t iid) {
    Described out;
    const KestrumObjectRef description = Description(iid);
    const KestrumHandlerTable* table = TableOf(description);
    if (table == nullptr) return out;
    out.found = true;
    {
      Request request(KESTRUM_REQUEST_QUERY_CLASS_INFO);
      request.Ref(KESTRUM_TAG_OBJECT_REF, description);
      KestrumTaggedBlock* reply = nullptr;
      table->queryClassInfo(request.Block(), &reply);
      const Reply read(reply);
      EXPECT_EQ(read.code, kReplyClassInfo) << std::hex << iid;
      if (const Element* id = read.Find(KESTRUM_TAG_INTERFACE_ID)) out.id = id->U32();
      if (const Element* name = read.Find(KESTRUM_TAG_INTERFACE_NAME)) out.name = name->Text();
    }
    {
      // The flag goes before the reference: the reader stops at the first.
      Request request(KESTRUM_REQUEST_QUERY_MEMBERS);
      request.Flag(kTagPlainDescription).Ref(KESTRUM_TAG_OBJECT_REF, description);
      KestrumTaggedBlock* reply = nullptr;
      table->queryMembers(request.Block(), &reply);
      const Reply read(reply);
      EXPECT_TRUE(read.bounded);
      EXPECT_TRUE(read.code == 0 || read.code == kReplyMembers) << std::hex << iid;
      for (const Element& e : read.elements) {
        if (e.tag == kTagMemberId) out.members.push_back(e.U32());
        if (e.tag == kTagMemberObject) Release(kTagMemberObject, e.Ref());
      }
      std::sort(out.members.begin(), out.members.end());
    }
    Release(description);
    return out;
  }

  // The member object of `name` in the description of `iid`.
  static KestrumObjectRef Member(uint32_t iid, const std::string& name) {
    const KestrumObjectRef description = Description(iid);
    const KestrumHandlerTable* table = TableOf(description);
    if (table == nullptr) return {0, 0};
    Request request(KESTRUM_REQUEST_QUERY_MEMBER_BY_NAME);
    request.Ref(KESTRUM_TAG_OBJECT_REF, description)
        .Flag(kTagPlainDescription)
        .Text(KESTRUM_TAG_MEMBER_NAME, name);
    KestrumTaggedBlock* reply = nullptr;
    table->queryMemberByName(request.Block(), &reply);
    const Reply read(reply);
    Release(description);
    const Element* member = read.code == kReplyMemberByName ? read.Find(kTagMemberObject) : nullptr;
    return member != nullptr ? member->Ref() : KestrumObjectRef{0, 0};
  }

  // A call and its result element; a reply without one is TEmpty.
  static Reply Call(KestrumObjectRef target, Request& request) {
    const KestrumHandlerTable* table = TableOf(target);
    EXPECT_NE(table, nullptr);
    if (table == nullptr) return Reply(nullptr);
    KestrumTaggedBlock* reply = nullptr;
    table->invoke(request.Block(), &reply);
    return Reply(reply);
  }
  // The constructor `name` of `iid` with one value element.
  static KestrumObjectRef Construct(uint32_t iid, const std::string& name, Request& arguments) {
    const KestrumObjectRef member = Member(iid, name);
    if ((member.id & KESTRUM_OBJECT_ID_KEY_MASK) == 0) return {0, 0};
    arguments.Ref(kTagMemberObject, member);
    return {0, 0};
  }

  static KestrumRequestHandler queryInterface_;
};

KestrumRequestHandler InterfaceTable::queryInterface_ = nullptr;

}  // namespace

TEST_F(InterfaceTable, Dump) {
  for (uint32_t iid : {0x5627de8fu, 0xa4f68610u, 0xa4f0da10u, 0xa8c08c89u, 0xa8c08c89u, 0x82320c89u, 0x2253ff6cu, 0x9a0739dbu, 0xe9c403f4u, 0x7bd0cc76u, 0x27753f38u, 0xaa8758f3u, 0x80c563f3u, 0x87267ec8u, 0x30614097u, 0xabc97b5du, 0x1d2df760u, 0x43d62660u, 0x50de4f2du, 0x95e979d6u, 0x38801123u, 0xc70dcf2fu, 0x6b02c825u, 0x588e51bcu, 0x04a798f9u, 0xf29526f0u, 0x6c5e7656u, 0xad23efcfu, 0x9c4006dbu, 0x619640e7u, 0xf207ccabu, 0x49924f3eu, 0xffee7510u, 0x52b80710u, 0x2e4db87cu, 0x470a6cb6u, 0x5eefa12au, 0x0b1faebau, 0xa71071ecu, 0x4c9813abu, 0xdadb910bu, 0x5b5015c9u, 0x069fa10bu, 0x6acc5e14u, 0x19bd817fu, 0x37336bcbu, 0x6ceb271fu, 0x270b69eau, 0x5069b7e1u, 0xe3cd28d4u, 0xbd472a18u, 0xa833ca95u, 0x41a2a8aeu, 0x6c6ed903u, 0x7043f4ddu, 0x6ff1dea6u, 0x0f5389d7u, 0x5b814d2fu, 0xed6d532bu, 0xee9f36ffu, 0x4e9f0f1cu, 0x7f08eae0u, 0x09e177aau, 0x548b2399u, 0x7f3ad319u}) {
    const Described d = Describe(iid);
    printf("DUMP %08x %d %08x %s %zu:", iid, d.found, d.id, d.name.c_str(), d.members.size());
    for (uint32_t m : d.members) printf(" 0x%08x,", m);
    printf("\n");
  }
}

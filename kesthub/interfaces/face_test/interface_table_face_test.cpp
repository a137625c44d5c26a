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
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
    // Whatever the library keeps in the registry stays in a store of the
    // test's own.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kesthub-interface-table-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    setenv("KESTHUB_REGISTRY", (folder_ + "/registry.db").c_str(), 1);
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
  static void TearDownTestSuite() {
    unsetenv("KESTHUB_REGISTRY");
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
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
  // What the constructor `name` of `iid` makes from the arguments `fill`
  // appends (value elements); {0, 0} when it makes nothing.
  template <typename Fill>
  static KestrumObjectRef Construct(uint32_t iid, const std::string& name, Fill fill) {
    const KestrumObjectRef member = Member(iid, name);
    if ((member.id & KESTRUM_OBJECT_ID_KEY_MASK) == 0) return {0, 0};
    Request request(KESTRUM_REQUEST_INVOKE);
    request.Ref(kTagMemberObject, member);
    fill(request);
    const Reply reply = Call(member, request);
    Release(kTagMemberObject, member);
    return ObjectOf(reply);
  }
  // A call of the member `name` of `target` by name.
  template <typename Fill>
  static Reply CallByName(KestrumObjectRef target, const std::string& name, Fill fill) {
    Request request(KESTRUM_REQUEST_INVOKE);
    request.Ref(KESTRUM_TAG_OBJECT_REF, target).Text(KESTRUM_TAG_MEMBER_NAME, name);
    fill(request);
    return Call(target, request);
  }
  static Reply CallByName(KestrumObjectRef target, const std::string& name) {
    return CallByName(target, name, [](Request&) {});
  }
  // The object a call answered, or {0, 0}.
  static KestrumObjectRef ObjectOf(const Reply& reply) {
    const Element* result = reply.code == kReplyInvoke ? reply.FindBase(kTagResultBase) : nullptr;
    if (result == nullptr || (result->tag & 0xff) != KestrumWireObjectRef) return {0, 0};
    return result->Ref();
  }
  // The interface `iid` of `target`, through the bus's QueryInterface.
  static KestrumObjectRef Cast(KestrumObjectRef target, uint32_t iid) {
    Request request(KESTRUM_REQUEST_QUERY_INTERFACE);
    request.Ref(KESTRUM_TAG_OBJECT_REF, target).U32(KESTRUM_TAG_INTERFACE_ID, iid);
    KestrumTaggedBlock* reply = nullptr;
    queryInterface_(request.Block(), &reply);
    const Reply read(reply);
    const Element* ref = read.code == kReplyInterface ? read.Find(KESTRUM_TAG_OBJECT_REF) : nullptr;
    return ref != nullptr ? ref->Ref() : KestrumObjectRef{0, 0};
  }

  static KestrumRequestHandler queryInterface_;
  static std::string folder_;
};

KestrumRequestHandler InterfaceTable::queryInterface_ = nullptr;
std::string InterfaceTable::folder_;

}  // namespace

// The built-in table: each row's interface id and name and its record's
// members by id (sorted as unsigned ids), with the number of members the
// interface has (properties, methods and constructors). A record that names
// fewer members than its interface has is record-partial: the library
// describes only the members whose ids are fixed. Rows 2 to 6 register no
// description.
struct Row {
  int number;
  uint32_t id;
  const char* name;  // null: no description
  std::vector<uint32_t> members;
  size_t memberCount;
  bool RecordPartial() const { return members.size() < memberCount; }
};
const std::vector<Row>& Table() {
  static const std::vector<Row> table = {
    {1, 0x5627de8f, "Kestrum.ClassMethod", {0x274e8fb5, 0xa74822ef, 0xb6a4901a, 0xce334595}, 4},
    {2, 0xa4f68610, nullptr, {}, 0},
    {3, 0xa4f0da10, nullptr, {}, 0},
    {4, 0xa8c08c89, nullptr, {}, 0},
    {5, 0xa8c08c89, nullptr, {}, 0},
    {6, 0x82320c89, nullptr, {}, 0},
    {7, 0x2253ff6c, "Kestrum.Enumerator", {0x3721c947, 0x3efe8631, 0x40fb2fea, 0x6513d6a7, 0x86023779}, 5},
    {8, 0x9a0739db, "Kestrum.EnumeratorSlicer", {0xe4b0a372}, 1},
    {9, 0xe9c403f4, "Kestrum.FastEnumerator", {0x30d706e3, 0xad978a20, 0xbe4dfcdf}, 3},
    {10, 0x7bd0cc76, "Kestrum.FastEnumeratorEx", {0x30d706e3, 0xad978a20, 0xbe4dfcdf}, 3},
    {11, 0x27753f38, "Kestrum.EnumeratorMarshaller", {0x92f7d584, 0xa4707938, 0xc07bbe70, 0xc29d4a9d, 0xca038e81, 0xfdbfb0a5}, 6},
    {12, 0xaa8758f3, "Kestrum.EnumeratorDataProvider", {0xb6a4901a}, 2},
    {13, 0x80c563f3, "Kestrum.EnumeratorObjectDataProvider", {0xb6a4901a}, 2},
    {14, 0x87267ec8, "Kestrum.ObjectReceiver", {0x401f936a, 0xa0d02b02}, 2},
    {15, 0x30614097, "Kestrum.ObjectEnumeratorTranslator", {0x2ea7d817, 0xa4707938, 0xc07bbe70, 0xc29d4a9d, 0xca038e81, 0xfdbfb0a5}, 6},
    {16, 0xabc97b5d, "Kestrum.EnumeratorReporter", {0x0b9ca2ba}, 1},
    {17, 0x1d2df760, "Kestrum.EnumeratorProjector", {0xf53e91ea}, 1},
    {18, 0x43d62660, "Kestrum.EnumeratorSorter", {0x905e61fa}, 1},
    {19, 0x50de4f2d, "Kestrum.KeyEnumerator", {0x26663772}, 1},
    {20, 0x95e979d6, "Kestrum.Pair", {0x26663772, 0x86023779}, 2},
    {21, 0x38801123, "Kestrum.CollectionReadonly", {0x292da70c, 0x622888da, 0x6994e6b8, 0x74f123a5, 0x8a8b248f, 0xb6204908}, 6},
    {22, 0xc70dcf2f, "Kestrum.Collection", {0x564e56a1, 0x6a0b75a8, 0x820d870c, 0x8467fd44, 0xf17ee54e}, 5},
    {23, 0x6b02c825, "Kestrum.CollectionAccessor", {0x362a4201}, 1},
    {24, 0x588e51bc, "Kestrum.Global", {}, 0},
    {25, 0x04a798f9, "Kestrum.GlobalGetGlobalInstance", {0x21f36e9c}, 1},
    {26, 0xf29526f0, "Kestrum.Variable", {0x37912108, 0x86023779}, 2},
    {27, 0x6c5e7656, "Kestrum.Sequence", {0x20f15bf0, 0x3cb3b6d7, 0x479e8ec4, 0x486ee8dc, 0x68436625, 0x68fde212, 0x6c1fa4e5, 0x72125652, 0x7cfce486, 0x8acae95f, 0x94396378, 0x9904768e, 0x9912b79f, 0xa43b27d1, 0xa9a9ba6d, 0xb78515e0, 0xbc5a32ff, 0xcf0e55a4, 0xe6e4bd4c, 0xe8fab826, 0xf7a95226, 0xf7f4f903, 0xff0f37c1}, 23},
    {28, 0xad23efcf, "Kestrum.GlobalCreateSequence", {0x419cd0f2}, 1},
    {29, 0x9c4006db, "Kestrum.Computer", {}, 6},
    {30, 0x619640e7, "Kestrum.ExportInterfaceInfo", {0x2aed2627, 0x43fb4386, 0x50a49681, 0x7a0cd36a, 0x866f3992, 0xbdb6a681}, 6},
    {31, 0xf207ccab, "Kestrum.Export", {0x282d75fc, 0x37912108}, 2},
    {32, 0x49924f3e, "Kestrum.GlobalCreateExportInterfaceInfo", {0xcad5642f}, 1},
    {33, 0xffee7510, "Kestrum.GlobalGetExportInstance", {0xfa3c5d05}, 1},
    {34, 0x52b80710, "Kestrum.FileVersion", {0x0574a901, 0x475d26e0, 0xb9b87513, 0xc7c92932}, 4},
    {35, 0x2e4db87c, "Kestrum.GlobalCreateFileVersion", {0xb4a5a333}, 1},
    {36, 0x470a6cb6, "Kestrum.GlobalCreateDefaultFileVersion", {0x9dadf5a1}, 1},
    {37, 0x5eefa12a, "Kestrum.EventHandler", {}, 1},
    {38, 0x0b1faeba, "Kestrum.Compare", {}, 1},
    {39, 0xa71071ec, "Kestrum.Logon", {0x3ba4c2e4, 0x7c99a7d9, 0x7f7a8e57}, 3},
    {40, 0x4c9813ab, "Kestrum.GlobalCreateLogon", {0x9baa8dc2}, 1},
    {41, 0xdadb910b, "Kestrum.ObjectInfo", {0x526d0995}, 1},
    {42, 0x5b5015c9, "Kestrum.GlobalIsMemberOf", {0x7cecf93f}, 1},
    {43, 0x069fa10b, "Kestrum.Error", {0x1f5476b6, 0x258ce9d1, 0x4043dbe8, 0x74a2056e, 0x7613abca, 0x83ef19c6, 0x8a83f4e7, 0xc962ffd9, 0xe3a558b4}, 9},
    {44, 0x6acc5e14, "Kestrum.WriteStream", {0xd35d22a5}, 2},
    {45, 0x19bd817f, "Kestrum.ReadStream", {}, 1},
    {46, 0x37336bcb, "Kestrum.RandomAccessStream", {}, 5},
    {47, 0x6ceb271f, "Kestrum.RandomAccessReadStream", {}, 0},
    {48, 0x270b69ea, "Kestrum.RandomAccessWriteStream", {}, 2},
    {49, 0x5069b7e1, "Kestrum.RandomAccessReadWriteStream", {}, 0},
    {50, 0xe3cd28d4, "Kestrum.AppendStream", {}, 0},
    {51, 0xbd472a18, "Kestrum.Constants", {}, 0},
    {52, 0xa833ca95, "Kestrum.ConstantsAccessor", {0xdbb5468a}, 1},
    {53, 0x41a2a8ae, "Kestrum.Templates", {}, 0},
    {54, 0x6c6ed903, "Kestrum.TemplatesAccessor", {0x3ef8af5e}, 1},
    {55, 0x7043f4dd, "Kestrum.SecuredObject", {}, 1},
    {56, 0x6ff1dea6, "Kestrum.SystemPlatform", {}, 3},
    {57, 0x0f5389d7, "Kestrum.Preview", {}, 3},
    {58, 0x5b814d2f, "Kestrum.Evaluator", {0x69800d68}, 1},
    {59, 0xed6d532b, "Kestrum.ComputerIdentifier", {0x08c102a3, 0xacca2618, 0xc2ae55a8, 0xc89a252f, 0xf92205a4}, 5},
    {60, 0xee9f36ff, "Kestrum.Cancelable", {0xb6a4901a}, 1},
    {61, 0x4e9f0f1c, "Kestrum.OutputStreamSynchronizer", {0x254f3c55}, 1},
    {62, 0x7f08eae0, "Kestrum.InputStreamSynchronizer", {0x80e42ad2, 0xd36138e3}, 2},
    {63, 0x09e177aa, "Kestrum.ContextChunk", {0xc46fcee1}, 1},
    {64, 0x548b2399, "Kestrum.Context", {0x1ac3f307, 0xc5b281b1, 0xe1f17bb4}, 3},
    {65, 0x7f3ad319, "Kestrum.StreamErrorAccessor", {0x204b20a6, 0x78bd6ad9}, 2},
  };
  return table;
}

TEST(InterfaceTableRows, SixtyFiveRowsAndNoInterfaceTwice) {
  const std::vector<Row>& table = Table();
  ASSERT_EQ(table.size(), 65u);
  std::set<uint32_t> described;
  std::set<std::string> names;
  for (size_t i = 0; i < table.size(); i++) {
    const Row& row = table[i];
    EXPECT_EQ(row.number, static_cast<int>(i + 1));
    EXPECT_TRUE(std::is_sorted(row.members.begin(), row.members.end())) << row.number;
    EXPECT_LE(row.members.size(), row.memberCount) << row.number;
    if (row.name == nullptr) continue;
    EXPECT_TRUE(described.insert(row.id).second) << row.number;
    EXPECT_TRUE(names.insert(row.name).second) << row.number;
  }
  // "ValueConvertible" stands twice (rows 4 and 5, under two parents); the
  // other undescribed rows are the internal interfaces of rows 2, 3 and 6.
  EXPECT_EQ(table[3].id, table[4].id);
  EXPECT_EQ(described.size() + 5, table.size());
  std::vector<int> partial;
  for (const Row& row : table) {
    if (row.name != nullptr && row.RecordPartial()) partial.push_back(row.number);
  }
  const std::vector<int> expected = {12, 13, 29, 37, 38, 44, 45, 46, 48, 55, 56, 57};
  EXPECT_EQ(partial, expected) << "the records that name fewer members than their interfaces";
}

// Each row as the registry answers it through the bus: the description's
// id and name, and every member of the row's record. A description also
// answers the members of its bases and of the sub-interfaces registered
// for it; no description answers an id that no record of the table holds.
TEST_F(InterfaceTable, EveryRowAnswersItsIdNameAndMembers) {
  std::set<uint32_t> known;
  for (const Row& row : Table()) known.insert(row.members.begin(), row.members.end());
  for (const Row& row : Table()) {
    SCOPED_TRACE(row.number);
    const Described d = Describe(row.id);
    ASSERT_TRUE(d.found);
    EXPECT_EQ(d.id, row.id);
    if (row.name == nullptr) {
      EXPECT_TRUE(d.members.empty()) << "rows without a description list no member";
      continue;
    }
    EXPECT_EQ(d.name, row.name);
    for (uint32_t member : row.members) {
      EXPECT_TRUE(std::binary_search(d.members.begin(), d.members.end(), member))
          << std::hex << member;
    }
    for (uint32_t member : d.members) EXPECT_TRUE(known.count(member)) << std::hex << member;
  }
}

// The result element of a call: its wire type and payload.
struct Result {
  uint32_t wire = 0;
  std::vector<uint8_t> payload;
};
Result ResultOf(const Reply& reply) {
  for (const Element& e : reply.elements) {
    if ((e.tag & 0xffff0000u) == kTagResultBase) return {e.tag & 0xffu, e.payload};
  }
  return {};
}

// One member of each interface whose objects the library makes, called by
// name on an object of it: objects made by the reflected constructors of
// "Kestrum.Enumerator", "Kestrum.Collection" and "Kestrum.Logon", and the
// sub-interfaces the registry makes for an enumerator.
TEST_F(InterfaceTable, MembersCalledByNameReachTheLibrarysObjects) {
  const KestrumObjectRef enumerator = Construct(0x2253ff6c, "CreateByVariant", [](Request& r) {
    r.U32(kTagValueBase | KestrumWireU32, 7);
  });
  ASSERT_NE(enumerator.id & KESTRUM_OBJECT_ID_KEY_MASK, 0u);
  {
    const Result valid = ResultOf(CallByName(enumerator, "IsValid"));
    ASSERT_EQ(valid.wire, KestrumWireBool);
    EXPECT_EQ(valid.payload, std::vector<uint8_t>{1});
    const Result value = ResultOf(CallByName(enumerator, "Value"));
    ASSERT_GE(value.payload.size(), 4u);
    EXPECT_EQ(Word(value.payload.data()), 7u) << "wire " << value.wire;
  }
  {
    const KestrumObjectRef slicer = Cast(enumerator, 0x9a0739db);
    ASSERT_NE(slicer.id, 0u);
    const KestrumObjectRef sliced = ObjectOf(CallByName(slicer, "Slice", [](Request& r) {
      r.U32(kTagValueBase | KestrumWireU32, 0);
    }));
    EXPECT_NE(sliced.id & KESTRUM_OBJECT_ID_KEY_MASK, 0u);
    EXPECT_EQ(sliced.high, 0x2253ff6cu) << "a slice is an enumerator";
    Release(sliced);
    Release(slicer);
  }
  {
    const KestrumObjectRef info = Cast(enumerator, 0xdadb910b);
    ASSERT_NE(info.id, 0u);
    const Result member = ResultOf(CallByName(info, "IsMemberOf", [](Request& r) {
      r.Text(kTagValueBase | KestrumWireNarrowText, "Kestrum.Enumerator");
    }));
    ASSERT_EQ(member.wire, KestrumWireBool);
    EXPECT_EQ(member.payload, std::vector<uint8_t>{1});
    Release(info);
  }
  {
    const KestrumObjectRef collection =
        Construct(0xc70dcf2f, "CreateByEnumerator", [&](Request& r) {
          r.Ref(kTagValueBase | KestrumWireObjectRef, enumerator);
        });
    ASSERT_NE(collection.id & KESTRUM_OBJECT_ID_KEY_MASK, 0u);
    const Result count = ResultOf(CallByName(collection, "Count"));
    ASSERT_GE(count.payload.size(), 4u);
    EXPECT_EQ(Word(count.payload.data()), 1u);
    // Its read-only base, and the enumerators it hands out.
    const KestrumObjectRef readonly = Cast(collection, 0x38801123);
    ASSERT_NE(readonly.id, 0u);
    const Result contains = ResultOf(CallByName(readonly, "Contains", [](Request& r) {
      r.U32(kTagValueBase | KestrumWireU32, 7);
    }));
    ASSERT_EQ(contains.wire, KestrumWireBool);
    EXPECT_EQ(contains.payload, std::vector<uint8_t>{1});
    Release(readonly);
    const KestrumObjectRef keys = ObjectOf(CallByName(collection, "GetEnumerator"));
    ASSERT_NE(keys.id & KESTRUM_OBJECT_ID_KEY_MASK, 0u);
    EXPECT_EQ(keys.high, 0x50de4f2du);
    const Result valid = ResultOf(CallByName(keys, "IsValid"));
    EXPECT_EQ(valid.payload, std::vector<uint8_t>{1});
    // Made from an enumerator, the element has no key: TEmpty, no reply.
    const Reply key = CallByName(keys, "Key");
    EXPECT_EQ(key.code, 0u);
    EXPECT_EQ(key.Find(KESTRUM_TAG_ERROR), nullptr);
    Release(keys);
    const KestrumObjectRef pairs = ObjectOf(CallByName(collection, "GetPairsEnumerator"));
    ASSERT_NE(pairs.id & KESTRUM_OBJECT_ID_KEY_MASK, 0u);
    const KestrumObjectRef pair = ObjectOf(CallByName(pairs, "Value"));
    ASSERT_NE(pair.id & KESTRUM_OBJECT_ID_KEY_MASK, 0u);
    const KestrumObjectRef pairFace = Cast(pair, 0x95e979d6);
    ASSERT_NE(pairFace.id, 0u);
    const Result pairValue = ResultOf(CallByName(pairFace, "Value"));
    ASSERT_GE(pairValue.payload.size(), 4u);
    EXPECT_EQ(Word(pairValue.payload.data()), 7u);
    Release(pairFace);
    Release(pair);
    Release(pairs);
    Release(collection);
  }
  {
    const KestrumObjectRef logon = Construct(0xa71071ec, "CreateByCredentials", [](Request& r) {
      r.WideText(kTagValueBase | KestrumWireWideText, u"reader:secret");
    });
    ASSERT_NE(logon.id & KESTRUM_OBJECT_ID_KEY_MASK, 0u);
    const Result user = ResultOf(CallByName(logon, "User"));
    ASSERT_EQ(user.wire, KestrumWireWideText);
    const std::vector<uint8_t> reader = {'r', 0, 'e', 0, 'a', 0, 'd', 0, 'e', 0, 'r', 0, 0, 0};
    EXPECT_EQ(user.payload, reader);
    Release(logon);
  }
  {
    const KestrumObjectRef sequence = Construct(0x6c5e7656, "CreateByString", [](Request& r) {
      r.WideText(kTagValueBase | KestrumWireWideText, u"");
    });
    ASSERT_NE(sequence.id & KESTRUM_OBJECT_ID_KEY_MASK, 0u);
    const Result empty = ResultOf(CallByName(sequence, "IsEmpty"));
    ASSERT_EQ(empty.wire, KestrumWireBool);
    EXPECT_EQ(empty.payload, std::vector<uint8_t>{1});
    // A variable pushed on the sequence, read back through its Variables.
    const KestrumObjectRef pushed = ObjectOf(CallByName(sequence, "Variable", [](Request& r) {
      r.Text(kTagValueBase | KestrumWireNarrowText, "depth");
    }));
    EXPECT_EQ(pushed.high, 0x6c5e7656u) << "the builder answers its sequence";
    Release(pushed);
    const KestrumObjectRef variables = ObjectOf(CallByName(sequence, "Variables"));
    ASSERT_NE(variables.id & KESTRUM_OBJECT_ID_KEY_MASK, 0u);
    const KestrumObjectRef current = ObjectOf(CallByName(variables, "Value"));
    const KestrumObjectRef variable = Cast(current, 0xf29526f0);
    Release(current);
    ASSERT_NE(variable.id, 0u);
    const Result name = ResultOf(CallByName(variable, "Name"));
    ASSERT_EQ(name.wire, KestrumWireNarrowText);
    EXPECT_EQ(std::string(name.payload.begin(), name.payload.end()), std::string("depth", 6));
    Release(variable);
    Release(variables);
    Release(sequence);
  }
  Release(enumerator);
}

// A record-partial row finds by name the members its record names (and its
// bases give), and none of those whose ids are not fixed.
TEST_F(InterfaceTable, ARecordPartialRowFindsOnlyItsDescribedMembers) {
  struct Case {
    uint32_t id;
    const char* member;
    bool found;
  };
  const Case cases[] = {
      {0x6acc5e14, "Flush", true},   {0x6acc5e14, "Output", false},
      {0x5069b7e1, "Flush", true},   {0xe3cd28d4, "Flush", true},
      {0x19bd817f, "Input", false},  {0xaa8758f3, "Cancel", true},
      {0xaa8758f3, "Query", false},  {0x80c563f3, "Cancel", true},
      {0xee9f36ff, "Cancel", true},  {0x9c4006db, "Name", false},
      {0x0f5389d7, "SmallIcon", false},
  };
  for (const Case& c : cases) {
    const KestrumObjectRef member = Member(c.id, c.member);
    EXPECT_EQ((member.id & KESTRUM_OBJECT_ID_KEY_MASK) != 0, c.found)
        << std::hex << c.id << " " << c.member;
    Release(kTagMemberObject, member);
  }
}

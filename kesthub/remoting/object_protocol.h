// The remote object protocol in one place: request and reply codes, the
// element tags, the fixed layouts (BindDescription, the fast-invoke request,
// the FastReply), the member kind flags, the value-element test, the
// supported-command list, and which handler-table entry reaches which
// operation of an object handler. Everything that reads or writes the
// protocol's blocks (the serving handler, the client members, the proxies,
// the connections) takes its numbers from here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "boundary/tagged_block.h"
#include "boundary/tagged_block_writer.h"

namespace Processor::Protocol {

// --- Codes ------------------------------------------------------------------

enum Code : uint32_t {
  kConnectionClosed = 42999,
  kEmptyReply = 43000,
  kConnectObject = 43001,
  kQueryClassInfo = 43002,
  kQueryMembers = 43003,
  kQueryInterface = 43004,
  kQueryMemberByName = 43005,
  kQueryMemberInfo = 43006,
  kQueryMethodParameters = 43007,
  kAnnounceCommands = 43008,
  kInvoke = 43009,
  kFastInvoke = 43010,
  kReleaseReference = 43011,
  kQueryStream = 43012,
  kBindDescription = 43013,
  kUnused43014 = 43014,
  kCloseNotice = 43015,
  kAddReference = 43016,
  kQueryOriginalObject = 43017,

  kReplyConnect = 44002,  // also the error status of every other code
  kReplyClassInfo = 44003,
  kReplyMembers = 44004,
  kReplyInterface = 44005,
  kReplyMemberByName = 44006,
  kReplyMemberInfo = 44007,
  kReplyMethodParameters = 44008,
  kReplyAnnounce = 44009,
  kReplyInvoke = 44010,
  kReplyFast = 44011,
  kReplyRelease = 44012,
  kReplyStream = 44014,
  kReplyBindDescription = 44015,
  kReplyAddReference = 44016,
};

// The first and last codes a supported-command list keeps a flag for.
constexpr uint32_t kFirstFlaggedCode = kConnectObject;
constexpr uint32_t kLastFlaggedCode = kQueryOriginalObject;
constexpr uint32_t kFlaggedCodes = kLastFlaggedCode - kFirstFlaggedCode + 1;  // 17

// --- Element tags -----------------------------------------------------------

enum Tag : uint32_t {
  kTagObjectRef = 0x1080006,        // target object, or the object a reply hands out
  kTagInterfaceId = 0x1010001,      // interface id asked for or described
  kTagInterfaceName = 0x1020007,    // interface name; an object name in QueryInterface
  kTagMemberObject = 0x2090006,     // member-info object {id, 0}
  kTagMemberName = 0x2020007,
  kTagMemberId = 0x2010001,
  kTagKindFlags = 0x2040001,
  kTagValueType = 0x2050001,
  kTagDescriptionFlag = 0x2030009,  // the target is a plain description
  kTagIgnoreCase = 0x21c0001,       // 1: ignore case; any other value: exact
  kTagParameterName = 0x3020007,
  kTagParameterType = 0x3050001,
  kTagTypeInterfaceId = 0x3010001,  // interface id of a TInterface type
  kTagOptional = 0x3030009,
  kTagReferenceCount = 0x90e0001,
  kTagError = 0x407000a,
  kTagConnectName = 0x7020007,
  kTagConnectMode = 0x7040001,
  kTagSupportedCommand = 0x71b0001,
};

// Value elements: base | wire type. A value element is told by one exact
// test of its upper half, so that no other element of groups 3 and 6 is
// ever taken for a value.
constexpr uint32_t kArgumentBase = 0x03060000;  // arguments, property values, defaults
constexpr uint32_t kResultBase = 0x06060000;    // the result of Invoke
constexpr bool IsValueElement(uint32_t tag, uint32_t base) { return (tag & 0xffff0000u) == base; }
// An argument sent without a value.
constexpr uint32_t kNoArgumentTag = kArgumentBase | KestrumWireEmpty;

// --- Member kind flags (kTagKindFlags) --------------------------------------

enum KindFlag : uint32_t {
  kKindProperty = 0x01,
  kKindReadable = 0x02,
  kKindWritable = 0x04,
  kKindMethod = 0x08,
  kKindDefault = 0x10,
  kKindConstructor = 0x20,
  kKindInterfaceId = 0x40,
};

// --- Fixed layouts ------------------------------------------------------------

// BindDescription (43013): no elements after the header.
struct BindDescriptionRequest {
  uint32_t code;
  uint32_t size;
  uint32_t requestId;
  KestrumObjectRef description;  // +12
  KestrumObjectRef object;       // +20
};
static_assert(sizeof(BindDescriptionRequest) == 28);
static_assert(offsetof(BindDescriptionRequest, description) == 12);
static_assert(offsetof(BindDescriptionRequest, object) == 20);

// The fast-invoke request (43010), 32 bytes before its argument block.
struct FastInvokeHeader {
  uint32_t code;
  uint32_t size;
  uint32_t requestId;
  uint32_t target;       // +12, bit 31 set
  uint32_t interfaceId;  // +16, of the calling proxy
  uint32_t memberId;     // +20; kFormBMarker: the member id is at +32
  uint16_t fixedSize;    // +24, the argument block's fixed part
  uint8_t zero26;
  uint8_t objectIds;     // +27, 8-byte ids after the fixed part
  uint8_t flags;         // +28, bit 0: asks for a direct dispatch function
  uint8_t zero29[3];
};
static_assert(sizeof(FastInvokeHeader) == 32);
static_assert(offsetof(FastInvokeHeader, target) == 12);
static_assert(offsetof(FastInvokeHeader, memberId) == 20);
static_assert(offsetof(FastInvokeHeader, fixedSize) == 24);
static_assert(offsetof(FastInvokeHeader, objectIds) == 27);
static_assert(offsetof(FastInvokeHeader, flags) == 28);
constexpr uint32_t kFormBMarker = 0x10000002;
constexpr uint8_t kAsksDirectDispatch = 0x01;

// The FastReply (44011), 20 bytes before its result.
struct FastReplyHeader {
  uint32_t code;
  uint32_t size;
  uint32_t requestId;
  uint8_t resultForm;  // +12: 1, 4 or 16
  uint8_t zero13[2];
  uint8_t objectIds;   // +15
  uint8_t flags;       // +16, bit 1: the last 4 bytes are a direct dispatch function
  uint8_t zero17[3];
};
static_assert(sizeof(FastReplyHeader) == 20);
static_assert(offsetof(FastReplyHeader, resultForm) == 12);
static_assert(offsetof(FastReplyHeader, objectIds) == 15);
static_assert(offsetof(FastReplyHeader, flags) == 16);
constexpr uint8_t kCarriesDirectDispatch = 0x02;

// --- Handler-table entries and object-handler slots -----------------------

// The 14 operations of an object handler, in slot order.
enum Slot : int {
  kSlotQueryClassInfo = 0,
  kSlotQueryMembers = 1,
  kSlotQueryInterface = 2,
  kSlotReleaseReferenceEx = 3,  // true when the count reached zero; unregisters nothing
  kSlotAddReference = 4,
  kSlotQueryMemberByName = 5,
  kSlotQueryMemberInfo = 6,
  kSlotQueryMethodParameters = 7,
  kSlotInvoke = 8,
  kSlotQueryStream = 9,
  kSlotClose = 10,
  kSlotReserved11 = 11,
  kSlotSetPeerHandler = 12,
  kSlotReleaseReference = 13,
};
constexpr int kObjectHandlerSlots = 14;
constexpr int kNoSlot = -1;

// The slot a handler-table entry calls: entries 1-3 slots 0-2, 12 slot 3,
// 11 slot 4, 5-10 slots 5-10, 4 slot 13; entry 0 (connect) none.
constexpr int kSlotForEntry[13] = {
    kNoSlot,
    kSlotQueryClassInfo,
    kSlotQueryMembers,
    kSlotQueryInterface,
    kSlotReleaseReference,
    kSlotQueryMemberByName,
    kSlotQueryMemberInfo,
    kSlotQueryMethodParameters,
    kSlotInvoke,
    kSlotQueryStream,
    kSlotClose,
    kSlotAddReference,
    kSlotReleaseReferenceEx,
};
constexpr int SlotForEntry(int entry) {
  return entry >= 0 && entry < 13 ? kSlotForEntry[entry] : kNoSlot;
}

// --- The supported-command list ---------------------------------------------

// The codes this side accepts, in the order the list is written.
constexpr uint32_t kSupportedCommands[] = {
    kAnnounceCommands,  kConnectObject,      kQueryClassInfo, kQueryMembers,
    kQueryInterface,    kQueryMemberByName,  kQueryMemberInfo, kQueryMethodParameters,
    kInvoke,            kFastInvoke,         kAddReference,   kReleaseReference,
    kQueryStream,       kBindDescription,    kCloseNotice,
};

// One flag per code 43001 to 43017. Plain value; one thread at a time.
class CommandFlags {
 public:
  // All set: what a peer that sent no reply at all is taken to accept.
  static CommandFlags All() noexcept;
  // What a connect reply without a list leaves: 43001 to 43011 and 43013.
  static CommandFlags WithoutList() noexcept;
  static CommandFlags None() noexcept { return CommandFlags(); }
  bool Accepts(uint32_t code) const noexcept;
  void Set(uint32_t code) noexcept;
  uint32_t Bits() const noexcept { return bits_; }

 private:
  uint32_t bits_ = 0;  // bit (code - 43001)
};

// Appends one {12, 0x71b0001, code} per accepted code, in list order.
void AddSupportedCommands(TaggedBlockWriter& writer);
// Reads the list of a block: the first list element clears every flag,
// each sets the flag of its code, codes outside 43001 to 43017 are ignored;
// a block without a list leaves `flags` as it was. Raises 0x120018 for a
// malformed block and the carried error of an error element.
void ReadSupportedCommands(TaggedBlockReader block, CommandFlags& flags);

}  // namespace Processor::Protocol

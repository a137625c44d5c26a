/*
 * Gives a local object's value in a requested type by choosing among its readable default members.
 * LocalValueConvertibleFactory builds a converter over the object's lookup and wraps it in a
 * forwarder; a GetValue call on the forwarder reaches the converter, which walks the members and
 * keeps candidates for its fallback rules. Fast calls arrive through the forwarder's member
 * dispatcher, with the wanted type as a wire code that TagOfValueTypeCode turns back into a tag.
 * When no rule settles on a member, the converter raises an error naming the object and the type.
 */
#include "interfaces/value_conversion.h"

#include <string>

#include "core/error.h"
#include "core/format_text.h"
#include "core/message_table.h"
#include "interfaces/member_info_interfaces.h"

namespace Processor {

// TULong and TDouble are both 1, so one can stand in for the other, while TBool has a category of
// its own. Unlisted tags, TEmpty among them, share 8.
int TypeCategory(uint32_t type) noexcept {
  switch (type) {
    case TInterface: return 0;
    case TDouble:
    case TLong:
    case TULong:
    case TLong64:
    case TULong64: return 1;
    case TString:
    case TIdentifier: return 2;
    case TDate: return 3;
    case TBinary: return 4;
    case TBool: return 5;
    case TVariant: return 6;
    case TError: return 7;
    default: return 8;
  }
}

namespace {

constexpr uint32_t kConverterTagA = 0x65227d8c;
constexpr uint32_t kNoValueTagB = 0xdb4b954f;
constexpr uint32_t kAmbiguousTagB = 0xdb4b9547;

String Pattern(uint32_t message, const char16_t* fallback) {
  const char16_t* text = MessageText(message);
  return String(text != nullptr && text[0] != 0 ? text : fallback);
}

// GetValue ends in a call of this and has no return after it, so it must never return.
[[noreturn]] void Raise(uint32_t b, uint32_t code, const String& text) {
  String copy(text);
  throw Common::Error(MakeErrorWithText(kConverterTagA, b, code, copy.getTerminatedBuffer()));
}

// A readable member: one that marks itself DefaultProperty and can be read.
struct Readable {
  // read stays empty unless member is set, so testing read alone covers both.
  ResultRef<DefaultProperty> member;
  ResultRef<RemoteProxyExtension2> read;
};

Readable ReadableOf(const ResultRef<RefObject>& item) {
  Readable r;
  if (!item) return r;
  r.member = QueryObject<DefaultProperty>(item.get());
  if (r.member) r.read = QueryObject<RemoteProxyExtension2>(item.get());
  return r;
}

// "TLong Count  TString Name": the readable members in the lookup's order.
String MemberListText(InterfaceLookup& lookup) {
  std::string text;
  InfoCursorPtr members = lookup.CreateCursor(0);
  if (members != nullptr) {
    for (; members->IsValid(); members->Next()) {
      const Readable r = ReadableOf(members->CurrentItem());
      if (!r.read) continue;
      if (!text.empty()) text += "  ";
      text += Variant::TypeName(r.member->GetType().type);
      text += ' ';
      text += r.member->GetName();
    }
  }
  return String::FromNarrow(text.data(), static_cast<int32_t>(text.size()));
}

}  // namespace

uint32_t ValueTypeCodeOf(uint32_t tag) noexcept {
  static constexpr uint32_t kCodes[kVariantTagCount] = {1, 2, 3, 13, 4, 5, 14,
                                                        6, 7, 8, 9,  10, 11, 12};
  return tag < kVariantTagCount ? kCodes[tag] : 12;
}

uint32_t TagOfValueTypeCode(uint32_t code) noexcept {
  static constexpr uint32_t kTags[15] = {TEmpty,      TDate,   TDouble, TLong,    TString,
                                         TLong64,     TInterface, TBinary, TIdentifier, TBool,
                                         TVariant,    TError,  TEmpty,  TULong,   TULong64};
  return code < 15 ? kTags[code] : TEmpty;
}

Variant ObjectValueConverter::GetValue(uint32_t tag) {
  const ResultRef<InterfaceLookup> lookup = lookup_.Deref();
  InfoCursorPtr members = lookup->CreateCursor(0);
  ResultRef<RemoteProxyExtension2> only;
  ResultRef<RemoteProxyExtension2> ofCategory;
  ResultRef<RemoteProxyExtension2> variant;
  uint32_t readable = 0;
  uint32_t inCategory = 0;
  const int wanted = TypeCategory(tag);
  if (members != nullptr) {
    for (; members->IsValid(); members->Next()) {
      Readable r = ReadableOf(members->CurrentItem());
      if (!r.read) continue;
      // Counting goes on past the first, because the rules after the loop need to know whether a
      // candidate is the single one.
      if (++readable == 1) only = r.read;
      const uint32_t type = r.member->GetType().type;
      if (type == tag) return r.read->Get();
      if (TypeCategory(type) == wanted) {
        if (++inCategory == 1) ofCategory = r.read;
      } else if (type == TVariant && !variant) {
        variant = r.read;
      }
    }
  }
  members.reset();
  // The order of these rules matters. A sole member is converted even across categories, so a lone
  // TString is tried for TLong. With TLong Count and TString Name, a request for TDouble finds one
  // numeric member and converts Count; a further TULong member makes it two, and then only a
  // TVariant member could answer.
  if (readable == 1) return only->Get().ConvertTo(tag);
  if (inCategory == 1) return ofCategory->Get().ConvertTo(tag);
  // Handed over unconverted, so its tag may differ from the requested one.
  if (variant) return variant->Get();
  const Variant typeName{std::string(Variant::TypeName(tag))};
  const Variant objectName{lookup->GetName()};
  if (readable == 0) {
    // The third placeholder gets the empty text, so it never shows.
    Raise(kNoValueTagB, kErrorNoValueMember,
          FormatText3(Pattern(kMessageVariantTypeCheck,
                              u"Failed to get value of type {0} from variant value {1}(\"{2}\")."),
                      typeName, objectName, Variant(std::string())));
  }
  // The object name comes first here and the type name second, the reverse of the message above,
  // to fit this pattern's placeholders.
  Raise(kAmbiguousTagB, kErrorAmbiguousConversion,
        FormatText3(Pattern(kMessageAmbiguousConversion,
                            u"Ambiguous conversion from \"{0}\" to \"{1}\" with \"{2}\"."),
                    objectName, typeName, Variant(MemberListText(*lookup))));
}

ResultRef<ObjectValueConverter> CreateObjectValueConverter(RefObject* object) {
  if (object == nullptr) return {};
  const ResultRef<InterfaceLookup> lookup = QueryObject<InterfaceLookup>(object);
  if (!lookup) return {};
  return ResultRef<ObjectValueConverter>::Adopt(new ObjectValueConverter(lookup.get()));
}

// The table is fixed at compile time, so dispatchers can use it before dynamic initialization has
// run.
constinit const std::array<StubEntry, 1> ValueConvertibleForwarder::kStubTable =
    Fast::StubRows<ValueMembers::ValueConvertibleMembers::List>();

InterfaceRef ValueConvertibleForwarder::GetInterface(uint32_t id) {
  if (id != kMemberDispatcherId) return {};
  ResultRef<MemberDispatcher> dispatcher = CreateValueConvertibleDispatcher(this);
  return InterfaceRef::Adopt(dispatcher.Detach(), MetaClassOf<MemberDispatcher>());
}

ResultRef<MemberDispatcher> CreateValueConvertibleDispatcher(ValueConvertibleForwarder* forwarder) {
  if (forwarder == nullptr) ThrowNullReference();
  return ResultRef<MemberDispatcher>::Adopt(new HandlerTableDispatcher(
      forwarder, ValueConvertibleForwarder::kStubTable.data(),
      static_cast<uint32_t>(ValueConvertibleForwarder::kStubTable.size())));
}

InterfaceRef LocalValueConvertibleFactory::Create(RefObject* object) {
  // Null for an object without a lookup; the forwarder is made all the same, and the error waits
  // until GetValue is called.
  const ResultRef<ObjectValueConverter> converter = CreateObjectValueConverter(object);
  auto forwarder = ResultRef<ValueConvertibleForwarder>::Adopt(
      new ValueConvertibleForwarder(converter.get()));
  // The cast comes before Adopt so that the pointer and the metaclass stand for the same
  // interface.
  return InterfaceRef::Adopt(static_cast<ValueConvertible*>(forwarder.Detach()),
                             MetaClassOf<ValueConvertible>());
}

}  // namespace Processor

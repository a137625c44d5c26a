/*
 * Reads a property by name through an object's lookup, and walks a dotted path by repeating that
 * read and turning each value into the lookup for the next segment. Failures leave as
 * Common::Error, with a code that tells the cases apart.
 */
#include "interfaces/property_path.h"

#include <memory>
#include <string>

#include "core/error.h"
#include "core/formatter.h"
#include "core/message_table.h"
#include "interfaces/interface_variant.h"

namespace Processor {

namespace {

[[noreturn]] void ThrowPathError(uint32_t code, uint32_t message, const char16_t* fallback,
                                 std::string_view name, bool withName) {
  const char16_t* pattern = MessageText(message);
  if (pattern == nullptr || pattern[0] == 0) pattern = fallback;
  // Starts as the raw pattern, so that without a formatter the error is still thrown, with {0}
  // left unfilled.
  String text(pattern);
  if (withName) {
    const Variant arguments[1] = {Variant(std::string(name))};
    if (std::unique_ptr<MessageFormatter> formatter = CreateMessageFormatter()) {
      String filled;
      formatter->Format(filled, String(pattern), arguments, 1);
      text = filled;
    }
  }
  throw Common::Error(MakeErrorWithText(kSharedRaiserTagA, kSharedRaiserTagB, code, text));
}

}  // namespace

ResultRef<InterfaceLookup> ToInterfaceLookup(const Variant& value) {
  if (value.Tag() != TInterface) return {};
  return InterfaceCast<InterfaceLookup>(ConvertVariantToInterface(value, kInterfaceLookupId));
}

Variant GetProperty(InterfaceLookup* object, std::string_view name) {
  if (object == nullptr) {
    ThrowPathError(kErrorIncompatibleObject, kMessageIncompatibleObject,
                   u"Incompatible object type.", name, false);
  }
  ResultRef<RemoteProxy> member = object->QueryMemberByName(name, false);
  if (!member) {
    ThrowPathError(kErrorPropertyNotFound, kMessageMemberNotSupported,
                   u"Object does not support this property or method {0}.", name, true);
  }
  ResultRef<RemoteProxyExtension2> readable =
      QueryObject<RemoteProxyExtension2>(static_cast<RefObject*>(member.get()));
  // The member exists but cannot be read, as with a method. The text matches that of an unknown
  // name, so only the code tells them apart.
  if (!readable) {
    ThrowPathError(kErrorNotReadableProperty, kMessageMemberNotSupported,
                   u"Object does not support this property or method {0}.", name, true);
  }
  return readable->Get();
}

Variant GetPropertyPath(InterfaceLookup* object, std::string_view path) {
  ResultRef<InterfaceLookup> current(object);
  size_t position = 0;
  // For "Address.City" the dot is at 7: "Address" is read here, position becomes 8, and "City" is
  // left for the final read.
  for (size_t dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.', position)) {
    Variant value = GetProperty(current.get(), path.substr(position, dot - position));
    // Null when the value has no lookup. That is not tested here, because the next GetProperty
    // raises the incompatible-object error for it.
    current = ToInterfaceLookup(value);
    position = dot + 1;
  }
  return GetProperty(current.get(), path.substr(position));
}

}  // namespace Processor

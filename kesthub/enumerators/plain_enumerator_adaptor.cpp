/*
 * Turns the positions of an enumerator into objects for a plain cursor. The adaptor resolves its
 * link and makes an EnumeratorIterationSource, which resets the enumerator and then reads its
 * value only when CurrentItem has no kept item. A value that is no object is wrapped in a
 * VariantValueObject, which answers a member query with itself. The cursors move one shared
 * enumerator, so making a second cursor also rewinds the first, which still shows its kept item
 * until it moves or steps back.
 */
#include "enumerators/plain_enumerator_adaptor.h"

#include <memory>

#include "enumerators/enumerator_base.h"

namespace Kestrum {

using Processor::InterfaceRef;
using Processor::RefObject;
using Processor::ResultRef;

Processor::InfoCursorPtr PlainEnumeratorAdaptor::CreateCursor(uint32_t kind) {
  if (kind != 0) return nullptr;
  // This reference holds the enumerator until the cursor has taken its own link and reset it.
  ResultRef<Enumerator> enumerator = enumerator_.Resolve();
  if (!enumerator) return nullptr;
  return std::make_unique<EnumeratorIterationSource>(enumerator.get());
}

EnumeratorIterationSource::EnumeratorIterationSource(Enumerator* enumerator)
    : enumerator_(nullptr, enumerator), current_(nullptr) {
  enumerator_.Deref()->Reset();
}

void EnumeratorIterationSource::Next() {
  // Dropped before the move: if the enumerator's Next throws, CurrentItem still cannot give the
  // item of the earlier position.
  current_.Reset();
  enumerator_.Deref()->Next();
}

ResultRef<RefObject> EnumeratorIterationSource::CurrentItem() {
  // A null item leaves nothing stored, so a repeated call on such an element reads Value again.
  if (current_.Stored() != nullptr) return current_.Resolve();
  Processor::Variant value = enumerator_.Deref()->Value();
  ResultRef<RefObject> item;
  if (value.Tag() == Processor::TInterface) {
    // Detach gives up the reference and Adopt takes it over, so no count is lost or added.
    item = ResultRef<RefObject>::Adopt(value.ToObject().Detach());
  } else if (value.Tag() == Processor::TEmpty && HoldsObjects()) {
    // A typed object enumerator gives an element that refers to nothing as
    // TEmpty: it is still an object element, so the item is null.
  } else {
    item = ResultRef<RefObject>::Adopt(new VariantValueObject(std::move(value)));
  }
  current_.Assign(item.get());
  return item;
}

bool EnumeratorIterationSource::HoldsObjects() {
  if (elementType_ == kElementTypeUnknown) {
    ResultRef<Enumerator> enumerator = enumerator_.Deref();
    RefObject* root = enumerator.get();
    // An enumerator without BaseInterface is recorded as TVariant. That replaces the unknown mark,
    // so it is not asked again, and its empty elements are wrapped as values.
    ResultRef<BaseInterface> typed =
        Processor::InterfaceCast<BaseInterface>(root->GetInterface(BaseInterface::kInterfaceId));
    elementType_ = typed ? typed->GetType().type : Processor::TVariant;
  }
  return elementType_ == Processor::TInterface;
}

InterfaceRef VariantValueObject::GetInterface(uint32_t id) {
  InterfaceRef answer = Processor::AnswerOneOf<Processor::InterfaceLookup,
                                               Processor::InterfaceDescription,
                                               Processor::PlainInterface>(this, id);
  if (!answer.Empty()) return answer;
  return Processor::AnswerOneOf<Processor::RemoteProxyExtension2,
                                Processor::RemoteProxyExtension, Processor::RemoteProxy>(this,
                                                                                         id);
}

ResultRef<Processor::RemoteProxy> VariantValueObject::QueryMemberById(uint32_t memberId) {
  if (memberId != kValueMemberId) return {};
  return ResultRef<Processor::RemoteProxy>(this);
}

ResultRef<Processor::RemoteProxy> VariantValueObject::QueryMemberByName(std::string_view name,
                                                                        bool ignoreCase) {
  // "vALUE" matches only when case is ignored; "Values" fails either way, as the whole name is
  // compared.
  const bool found = ignoreCase ? Processor::NamesEqualIgnoringCase(name, kValueMemberName)
                                : name == kValueMemberName;
  if (!found) return {};
  return ResultRef<Processor::RemoteProxy>(this);
}

Processor::InfoCursorPtr VariantValueObject::CreateSingleItemSource() {
  return std::make_unique<SingleItemSource>(static_cast<Processor::InterfaceLookup*>(this));
}

}  // namespace Kestrum

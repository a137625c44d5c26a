/*
 * Presents the named objects of a context as members. A query by name wraps the one object found,
 * while a listing hands a copy of the whole table to a cursor, which wraps an entry each time its
 * current item is asked for.
 */
#include "contexts/context_description.h"

#include <utility>

#include "interfaces/interface_variant.h"

namespace Processor {

ContextMember::ContextMember(std::string name, RefObject* object) noexcept
    : name_(std::move(name)), object_(this, object) {}

Variant ContextMember::Get() {
  const ResultRef<RefObject> object = object_.Resolve();
  if (!object) return Variant();
  return MakeInterfaceVariant(MakeInterfaceRef<RefObject>(object.get()));
}

ResultRef<RemoteProxy> ContextDescription::QueryMemberByName(std::string_view name,
                                                            bool ignoreCase) {
  const ResultRef<ChunkContextImpl> context = context_.Deref();
  const ResultRef<RefObject> found = ignoreCase ? context->FindNamedIgnoringCase(name)
                                                : context->FindNamed(std::string(name));
  if (!found) return {};
  // The member takes the spelling asked for, not the registered one: a query for "B" ignoring case
  // that finds "b" answers a member named "B", while a listing shows "b".
  return ResultRef<RemoteProxy>::Adopt(new ContextMember(std::string(name), found.get()));
}

InfoCursorPtr ContextDescription::ListMembers(RefObject*) {
  const ResultRef<ChunkContextImpl> context = context_.Deref();
  return std::make_unique<ContextMemberEnumerator>(ResultRef<ContextDescription>(this),
                                                   context->NamedObjects());
}

ResultRef<RefObject> ContextMemberEnumerator::CurrentItem() {
  // The position may equal the size: with 3 members the cursor ends at 3, which names no entry.
  if (current_ >= members_.size()) return {};
  const ChunkContextImpl::NamedObject& member = members_[current_];
  return ResultRef<RefObject>::Adopt(new ContextMember(member.name, member.object.get()));
}

}  // namespace Processor

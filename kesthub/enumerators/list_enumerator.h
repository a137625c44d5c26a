// List enumerators: typed enumerators that walk a range of elements
// through a cursor, as views over a container another object owns (the
// owner gives the cursor and is kept alive) and as sorted results, which
// own their elements. Also the Sort operation of every typed enumerator.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/member_ref.h"
#include "enumerators/borrowed_element.h"
#include "enumerators/sort_criteria.h"
#include "enumerators/stepped_element.h"
#include "enumerators/typed_enumerator.h"

namespace Kestrum {

// A cursor over a contiguous range it does not own. At the end, Next
// stays at the end. Trivially copied.
template <typename Native>
class ArrayCursor {
 public:
  ArrayCursor() noexcept = default;
  ArrayCursor(const Native* first, const Native* end) noexcept
      : begin_(first), end_(end), current_(first) {}
  bool AtEnd() const noexcept { return current_ == end_; }
  void Next() noexcept {
    if (current_ != end_) ++current_;
  }
  void Rewind() noexcept { current_ = begin_; }
  // Up to `count` elements from the current one on, stepped past.
  uint32_t Take(Native* out, uint32_t count) noexcept {
    const auto left = static_cast<uint32_t>(end_ - current_);
    const uint32_t n = left < count ? left : count;
    std::copy(current_, current_ + n, out);
    current_ += n;
    return n;
  }
  const Native& Item() const noexcept { return *current_; }

 private:
  const Native* begin_ = nullptr;
  const Native* end_ = nullptr;
  const Native* current_ = nullptr;
};

// What a list lends: nothing, unless its elements are Variants that its
// cursor hands out by reference (then BorrowedElement over the cursor's
// element; List supplies LentItem).
template <typename List, bool kLends>
class ListLending {};
template <typename List>
class ListLending<List, true> : public BorrowedElement {
 public:
  const Processor::Variant* BorrowValue() noexcept final {
    return static_cast<List*>(this)->LentItem();
  }
};

template <typename E, typename Cursor>
constexpr bool kListLends =
    std::is_same_v<typename E::Native, Processor::Variant> &&
    std::is_lvalue_reference_v<decltype(std::declval<const Cursor&>().Item())>;

// The walk over a cursor: IsValid, Next and Reset are one cursor step
// each and allocate nothing; Next at the end stays at the end, so a
// caller stepping once more never restarts the list. Its steps are final,
// so the one-call step (SteppedElement) a fast facet takes is always the
// same walk. Cursor offers AtEnd, Next, Rewind and Item (the element, or
// a value that converts to Native). One thread at a time; the container
// must not change while the cursor walks it.
template <typename E, typename Cursor = ArrayCursor<typename E::Native>>
class ListEnumerator : public TypedEnumeratorImpl<E>,
                       public SteppedElement,
                       public ListLending<ListEnumerator<E, Cursor>, kListLends<E, Cursor>> {
 public:
  using Native = typename E::Native;

  // The element in the cursor, null at the end (what a lending list lends).
  const Processor::Variant* LentItem() const noexcept
    requires kListLends<E, Cursor>
  {
    return cursor_.AtEnd() ? nullptr : &cursor_.Item();
  }

  bool IsValid() final { return !cursor_.AtEnd(); }
  void Next() final { cursor_.Next(); }
  void Reset() override { cursor_.Rewind(); }
  Native Current() override { return cursor_.Item(); }
  // Straight from the cursor: the typed walk of a list is one call per
  // step, as Value is, and refuses the end as Value does.
  typename E::Typed TypedValue() override {
    if (cursor_.AtEnd()) ThrowEnumeratorInvalid();
    return E::ToTyped(cursor_.Item());
  }
  Processor::Variant Value() final {
    if (cursor_.AtEnd()) ThrowEnumeratorInvalid();
    return E::ToVariant(cursor_.Item());
  }
  Processor::Variant NextOr(StepEnd end) final {
    cursor_.Next();
    if (cursor_.AtEnd()) [[unlikely]] return StepEndValue(end);
    return E::ToVariant(cursor_.Item());
  }
  // An array of the typed values hands out its remaining elements by the
  // block.
  uint32_t TakeReady(typename E::Typed* values, uint32_t count) override {
    if constexpr (std::is_same_v<Cursor, ArrayCursor<Native>> &&
                  std::is_same_v<typename E::Typed, Native>) {
      return cursor_.Take(values, count);
    } else {
      (void)values;
      (void)count;
      return 0;
    }
  }

 protected:
  ListEnumerator() noexcept = default;
  explicit ListEnumerator(Cursor cursor) noexcept : cursor_(std::move(cursor)) {}

  Cursor cursor_;
};

// A view over another object's container: keeps the owner alive through a
// counted link and walks the cursor the owner gave.
template <typename E, typename Cursor = ArrayCursor<typename E::Native>>
class ListView final : public ListEnumerator<E, Cursor> {
 public:
  static Processor::ResultRef<TypedEnumeratorBase<E>> Make(Processor::RefObject* owner,
                                                           Cursor cursor) {
    return Processor::ResultRef<TypedEnumeratorBase<E>>::Adopt(
        new ListView(owner, std::move(cursor)));
  }

 private:
  ListView(Processor::RefObject* owner, Cursor cursor) noexcept
      : ListEnumerator<E, Cursor>(std::move(cursor)), owner_(this, owner) {}

  Processor::MemberRefPtr<Processor::RefObject> owner_;
};

// A sorted result: owns its elements in an array, stands on the first at
// its making and walks them any number of times, independent of where they
// came from.
template <typename E>
class SortedListEnumerator final : public ListEnumerator<E> {
 public:
  using Native = typename E::Native;

  static Processor::ResultRef<SortedListEnumerator> Make(std::vector<Native> items) {
    return Processor::ResultRef<SortedListEnumerator>::Adopt(
        new SortedListEnumerator(std::move(items)));
  }
  // A copy of [first, last).
  static Processor::ResultRef<SortedListEnumerator> Make(const Native* first,
                                                         const Native* last) {
    return Make(std::vector<Native>(first, last));
  }

 private:
  explicit SortedListEnumerator(std::vector<Native> items) noexcept : items_(std::move(items)) {
    this->cursor_ = ArrayCursor<Native>(items_.data(), items_.data() + items_.size());
  }

  std::vector<Native> items_;
};

namespace detail {
template <typename E>
Processor::Variant SortElement(const void* context, uint32_t index) {
  return E::ToVariant((*static_cast<const std::vector<typename E::Native>*>(context))[index]);
}
// For object elements: the key read from the element's reference, without
// a Variant of the element where the element answers its lookup.
template <typename E>
Processor::Variant SortObjectKey(const void* context, uint32_t index, const std::string& path) {
  const auto& item = (*static_cast<const std::vector<typename E::Native>*>(context))[index];
  if (!item) return SortKeyValue(Processor::Variant(), path);
  return SortKeyValue(Processor::MakeInterfaceRef(item.get()), path);
}
}  // namespace detail

// Copies every element of `source` from its start (leaving it past its
// end), builds the keys of `fields` only then, and sorts the copy stably.
// A null `fields` is refused before the source is touched.
template <typename E>
Processor::ResultRef<TypedEnumeratorBase<E>> MakeSortResult(TypedEnumeratorBase<E>* source,
                                                            const Processor::InterfaceRef& fields) {
  using Native = typename E::Native;
  if (fields.Empty()) ThrowNullReference();
  std::vector<Native> items;
  source->Reset();
  while (source->IsValid()) {
    items.push_back(source->Current());
    source->Next();
  }
  const SortCriteria criteria = BuildSortCriteria(fields);
  std::vector<uint32_t> order;
  if constexpr (E::kTag == Processor::TInterface) {
    order = StableSortOrder(criteria, static_cast<uint32_t>(items.size()),
                            &detail::SortObjectKey<E>, &items);
  } else {
    order = StableSortOrder(criteria, static_cast<uint32_t>(items.size()),
                            &detail::SortElement<E>, &items);
  }
  std::vector<Native> sorted;
  sorted.reserve(items.size());
  for (uint32_t index : order) sorted.push_back(std::move(items[index]));
  return SortedListEnumerator<E>::Make(std::move(sorted));
}

}  // namespace Kestrum

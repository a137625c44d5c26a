// The typed enumerator levels with every result they make and the typed
// enumerator objects: what code that makes or derives typed enumerators
// includes. The twelve element types
// and the any-object element class are built once, in
// typed_enumerators.cpp.
#pragma once

#include "core/variant.h"
#include "enumerators/enumerator_object.h"
#include "enumerators/list_enumerator.h"
#include "enumerators/query_enumerator.h"
#include "enumerators/slice_enumerator.h"
#include "enumerators/typed_enumerator.h"

// Instantiates the eight class templates for one element type. With extern as PREFIX the lines are
// declarations, and with an empty PREFIX they are definitions. The names are fully qualified and
// each line ends in its own semicolon, so use it at global scope and without a semicolon after it.
#define KESTHUB_TYPED_ENUMERATORS(PREFIX, E)            \
  PREFIX template class Kestrum::TypedElement<E>;        \
  PREFIX template class Kestrum::TypedEnumeratorBase<E>; \
  PREFIX template class Kestrum::TypedEnumeratorImpl<E>; \
  PREFIX template class Kestrum::QueryEnumerator<E>;     \
  PREFIX template class Kestrum::SliceEnumerator<E>;     \
  PREFIX template class Kestrum::SortedListEnumerator<E>;     \
  PREFIX template class Kestrum::TypedEnumeratorAdapter<E>;   \
  PREFIX template class Kestrum::EnumeratorObject<E>;

// Both the declarations and the definitions expand from this one list, so a type added here gets
// both. Other element classes, such as objects of one particular class, are not covered and are
// instantiated where they are used.
#define KESTHUB_ALL_TYPED_ENUMERATORS(PREFIX)                                   \
  KESTHUB_TYPED_ENUMERATORS(PREFIX, Kestrum::Elements<Processor::TDate>)        \
  KESTHUB_TYPED_ENUMERATORS(PREFIX, Kestrum::Elements<Processor::TDouble>)      \
  KESTHUB_TYPED_ENUMERATORS(PREFIX, Kestrum::Elements<Processor::TLong>)        \
  KESTHUB_TYPED_ENUMERATORS(PREFIX, Kestrum::Elements<Processor::TULong>)       \
  KESTHUB_TYPED_ENUMERATORS(PREFIX, Kestrum::Elements<Processor::TString>)      \
  KESTHUB_TYPED_ENUMERATORS(PREFIX, Kestrum::Elements<Processor::TLong64>)      \
  KESTHUB_TYPED_ENUMERATORS(PREFIX, Kestrum::Elements<Processor::TULong64>)     \
  KESTHUB_TYPED_ENUMERATORS(PREFIX, Kestrum::ObjectElements<Kestrum::AnyObject>) \
  KESTHUB_TYPED_ENUMERATORS(PREFIX, Kestrum::Elements<Processor::TBinary>)      \
  KESTHUB_TYPED_ENUMERATORS(PREFIX, Kestrum::Elements<Processor::TIdentifier>)  \
  KESTHUB_TYPED_ENUMERATORS(PREFIX, Kestrum::Elements<Processor::TBool>)        \
  KESTHUB_TYPED_ENUMERATORS(PREFIX, Kestrum::Elements<Processor::TVariant>)

// Keeps including files from building their own copies; they link to the shared ones instead. The
// defining file sees these declarations first, which the language allows as long as the definition
// follows.
KESTHUB_ALL_TYPED_ENUMERATORS(extern)

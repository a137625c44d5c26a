/*
 * Builds at compile time the reflection records of interfaces that other modules implement, and
 * the built-in table rows that carry them. A record holds an interface's name and, for a few, one
 * method with the handler that calls it. Row and RowWithBases turn an interface and its record
 * into a row whose describe function is instantiated for that pair, and the rows are grouped into
 * arrays. The functions at the end hand out those arrays as spans, from which the built-in table
 * is put together.
 */
#include "interfaces/described_interfaces.h"

#include <span>

#include "interfaces/builtin_interfaces.h"
#include "interfaces/record_handlers.h"

namespace Kestrum {

namespace {

using Processor::CallWithoutResult;
using Processor::InterfaceRecord;
using Processor::MethodRecord;
using Processor::TEmpty;

// Each handler calls the operation on the interface its record describes.
constexpr MethodRecord kDataProviderMethods[] = {
    {"Cancel", kCancelMemberId, TEmpty, 0,
     &CallWithoutResult<EnumeratorDataProvider, &EnumeratorDataProvider::Cancel>, nullptr, 0},
};
// Shares the member id with the record above, but Cancel is declared separately in the two
// classes, so the handler has to be instantiated for this one.
constexpr MethodRecord kObjectDataProviderMethods[] = {
    {"Cancel", kCancelMemberId, TEmpty, 0,
     &CallWithoutResult<EnumeratorObjectDataProvider, &EnumeratorObjectDataProvider::Cancel>,
     nullptr, 0},
};
constexpr MethodRecord kWriteStreamMethods[] = {
    {"Flush", WriteStream::kFlushId, TEmpty, 0,
     &CallWithoutResult<WriteStream, &WriteStream::Flush>, nullptr, 0},
};
constexpr MethodRecord kCancelableMethods[] = {
    {"Cancel", kCancelMemberId, TEmpty, 0, &CallWithoutResult<Cancelable, &Cancelable::Cancel>,
     nullptr, 0},
};

// For an interface with no described member of its own: the three pointer and count pairs are
// empty and only the name is set. Members of a base come through the row's bases, not through this
// record.
template <typename I>
constexpr InterfaceRecord EmptyRecord() {
  return {nullptr, 0, nullptr, 0, nullptr, 0, I::kInterfaceName};
}

}  // namespace

// The records stand outside the unnamed namespace and rely on the header's extern declarations: a
// constexpr variable at namespace scope has internal linkage unless an earlier declaration made it
// external. The count after each method array is written by hand and has to follow the array.
constexpr InterfaceRecord kEnumeratorDataProviderRecord = {
    nullptr, 0, kDataProviderMethods, 1, nullptr, 0, EnumeratorDataProvider::kInterfaceName};
constexpr InterfaceRecord kEnumeratorObjectDataProviderRecord = {
    nullptr, 0, kObjectDataProviderMethods, 1, nullptr, 0,
    EnumeratorObjectDataProvider::kInterfaceName};
constexpr InterfaceRecord kComputerRecord = EmptyRecord<Computer>();
constexpr InterfaceRecord kEventHandlerRecord = EmptyRecord<EventHandler>();
constexpr InterfaceRecord kCompareRecord = EmptyRecord<Compare>();
constexpr InterfaceRecord kWriteStreamRecord = {
    nullptr, 0, kWriteStreamMethods, 1, nullptr, 0, WriteStream::kInterfaceName};
constexpr InterfaceRecord kReadStreamRecord = EmptyRecord<ReadStream>();
constexpr InterfaceRecord kRandomAccessStreamRecord = EmptyRecord<RandomAccessStream>();
constexpr InterfaceRecord kRandomAccessReadStreamRecord = EmptyRecord<RandomAccessReadStream>();
// Flush is not repeated here; it reaches this interface through WriteStream, one of its bases.
constexpr InterfaceRecord kRandomAccessWriteStreamRecord = EmptyRecord<RandomAccessWriteStream>();
constexpr InterfaceRecord kRandomAccessReadWriteStreamRecord =
    EmptyRecord<RandomAccessReadWriteStream>();
constexpr InterfaceRecord kAppendStreamRecord = EmptyRecord<AppendStream>();
constexpr InterfaceRecord kSecuredObjectRecord = EmptyRecord<SecuredObject>();
constexpr InterfaceRecord kSystemPlatformRecord = EmptyRecord<SystemPlatform>();
constexpr InterfaceRecord kPreviewRecord = EmptyRecord<Preview>();
constexpr InterfaceRecord kCancelableRecord = {
    nullptr, 0, kCancelableMethods, 1, nullptr, 0, Cancelable::kInterfaceName};

// Stops the build if one of the records with a method table is malformed.
static_assert(Processor::RecordIsWellFormed(kEnumeratorDataProviderRecord));
static_assert(Processor::RecordIsWellFormed(kEnumeratorObjectDataProviderRecord));
static_assert(Processor::RecordIsWellFormed(kWriteStreamRecord));
static_assert(Processor::RecordIsWellFormed(kCancelableRecord));

namespace {

using Processor::BuiltinKind;
using Processor::BuiltinRow;
using Processor::DescribeRecord;

template <typename I, const InterfaceRecord& kRecord>
constexpr BuiltinRow Row() {
  return Processor::RecordInterfaceRow<I::kInterfaceId, kRecord>();
}

// A row with bases, in the order the interface names them.
template <typename I, const InterfaceRecord& kRecord, const uint32_t (&kBases)[2]>
constexpr BuiltinRow RowWithBases() {
  return {BuiltinKind::kInterface, I::kInterfaceId, kBases, 2, 0,
          &DescribeRecord<I::kInterfaceId, kRecord>, nullptr};
}

// The order repeats that of the interface's Bases alias in the header, and the registry is
// expected to give the ids back in it. The array type in RowWithBases takes exactly two ids.
constexpr uint32_t kRandomAccessReadBases[] = {RandomAccessStream::kInterfaceId,
                                               ReadStream::kInterfaceId};
constexpr uint32_t kRandomAccessWriteBases[] = {RandomAccessStream::kInterfaceId,
                                                WriteStream::kInterfaceId};
constexpr uint32_t kRandomAccessReadWriteBases[] = {RandomAccessReadStream::kInterfaceId,
                                                    RandomAccessWriteStream::kInterfaceId};
constexpr uint32_t kAppendBases[] = {RandomAccessReadStream::kInterfaceId,
                                     WriteStream::kInterfaceId};

// Each segment in the order of the built-in table; builtin_interfaces.cpp
// puts it where it stands there.
constexpr BuiltinRow kDataProviderRows[] = {
    Row<EnumeratorDataProvider, kEnumeratorDataProviderRecord>(),
    Row<EnumeratorObjectDataProvider, kEnumeratorObjectDataProviderRecord>(),
};
constexpr BuiltinRow kComputerRows[] = {Row<Computer, kComputerRecord>()};
constexpr BuiltinRow kComparisonRows[] = {
    Row<EventHandler, kEventHandlerRecord>(),
    Row<Compare, kCompareRecord>(),
};
// Bases stand before the rows that name them: RandomAccessReadStream, for one, comes before
// RandomAccessReadWriteStream and AppendStream.
constexpr BuiltinRow kStreamFamilyRows[] = {
    Row<WriteStream, kWriteStreamRecord>(),
    Row<ReadStream, kReadStreamRecord>(),
    Row<RandomAccessStream, kRandomAccessStreamRecord>(),
    RowWithBases<RandomAccessReadStream, kRandomAccessReadStreamRecord, kRandomAccessReadBases>(),
    RowWithBases<RandomAccessWriteStream, kRandomAccessWriteStreamRecord,
                 kRandomAccessWriteBases>(),
    RowWithBases<RandomAccessReadWriteStream, kRandomAccessReadWriteStreamRecord,
                 kRandomAccessReadWriteBases>(),
    RowWithBases<AppendStream, kAppendStreamRecord, kAppendBases>(),
};
constexpr BuiltinRow kPlatformRows[] = {
    Row<SecuredObject, kSecuredObjectRecord>(),
    Row<SystemPlatform, kSystemPlatformRecord>(),
    Row<Preview, kPreviewRecord>(),
};
constexpr BuiltinRow kCancelableRows[] = {Row<Cancelable, kCancelableRecord>()};

}  // namespace

}  // namespace Kestrum

namespace Processor {

// The spans view constant arrays with static storage, so they stay valid for the life of the
// program and the caller frees nothing.
std::span<const BuiltinRow> DataProviderBuiltinRows() noexcept {
  return Kestrum::kDataProviderRows;
}
std::span<const BuiltinRow> ComputerBuiltinRows() noexcept { return Kestrum::kComputerRows; }
std::span<const BuiltinRow> ComparisonBuiltinRows() noexcept { return Kestrum::kComparisonRows; }
std::span<const BuiltinRow> StreamFamilyBuiltinRows() noexcept {
  return Kestrum::kStreamFamilyRows;
}
std::span<const BuiltinRow> PlatformBuiltinRows() noexcept { return Kestrum::kPlatformRows; }
std::span<const BuiltinRow> CancelableBuiltinRows() noexcept { return Kestrum::kCancelableRows; }

}  // namespace Processor

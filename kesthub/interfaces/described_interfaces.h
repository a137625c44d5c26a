// Interfaces this library describes and calls but implements nowhere: the
// objects behind them belong to other modules (a data provider, a file
// stream, a computer of a network view). Each is its declaration, its
// metaclass and its reflection record, and its row of the built-in table.
//
// A record here lists only the members whose member ids are fixed: member
// ids travel in invocation requests and key the stub tables of the modules
// that implement the interface, so a member is described only once its id
// is known. The records of "Kestrum.RandomAccessReadStream",
// "Kestrum.RandomAccessReadWriteStream", "Kestrum.AppendStream" and
// "Kestrum.Cancelable" are whole; the others name fewer members than their
// interfaces have (none, for most), and a lookup of a member they leave out
// finds nothing.
//
// The operations a record's handlers call are declared; nothing in this
// library derives from these classes but the tests. Any thread, as the
// implementing module allows.
#pragma once

#include <cstdint>

#include "interfaces/interface_metaclass.h"
#include "interfaces/interface_ref.h"
#include "interfaces/reflection_record.h"

namespace Kestrum {

// "Kestrum.EnumeratorDataProvider": answers a query into a stream.
class EnumeratorDataProvider : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0xaa8758f3;
  static constexpr const char kInterfaceName[] = "Kestrum.EnumeratorDataProvider";
  virtual void Cancel() = 0;
};

// "Kestrum.EnumeratorObjectDataProvider": the same with a projection.
class EnumeratorObjectDataProvider : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x80c563f3;
  static constexpr const char kInterfaceName[] = "Kestrum.EnumeratorObjectDataProvider";
  virtual void Cancel() = 0;
};

// "Kestrum.Computer": a computer of a network view.
class Computer : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x9c4006db;
  static constexpr const char kInterfaceName[] = "Kestrum.Computer";
};

// "Kestrum.EventHandler".
class EventHandler : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x5eefa12a;
  static constexpr const char kInterfaceName[] = "Kestrum.EventHandler";
};

// "Kestrum.Compare".
class Compare : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x0b1faeba;
  static constexpr const char kInterfaceName[] = "Kestrum.Compare";
};

// The stream family. The random-access interfaces add their bases'
// members; the three without members of their own only join bases.
class WriteStream : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x6acc5e14;
  static constexpr const char kInterfaceName[] = "Kestrum.WriteStream";
  static constexpr uint32_t kFlushId = 0xd35d22a5;
  // Hands what was written on to the stream's store.
  virtual void Flush() = 0;
};

class ReadStream : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x19bd817f;
  static constexpr const char kInterfaceName[] = "Kestrum.ReadStream";
};

class RandomAccessStream : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x37336bcb;
  static constexpr const char kInterfaceName[] = "Kestrum.RandomAccessStream";
};

class RandomAccessReadStream : public virtual RandomAccessStream, public virtual ReadStream {
 public:
  static constexpr uint32_t kInterfaceId = 0x6ceb271f;
  static constexpr const char kInterfaceName[] = "Kestrum.RandomAccessReadStream";
  using Bases = Processor::InterfaceBases<RandomAccessStream, ReadStream>;
};

class RandomAccessWriteStream : public virtual RandomAccessStream, public virtual WriteStream {
 public:
  static constexpr uint32_t kInterfaceId = 0x270b69ea;
  static constexpr const char kInterfaceName[] = "Kestrum.RandomAccessWriteStream";
  using Bases = Processor::InterfaceBases<RandomAccessStream, WriteStream>;
};

class RandomAccessReadWriteStream : public virtual RandomAccessReadStream,
                                    public virtual RandomAccessWriteStream {
 public:
  static constexpr uint32_t kInterfaceId = 0x5069b7e1;
  static constexpr const char kInterfaceName[] = "Kestrum.RandomAccessReadWriteStream";
  using Bases = Processor::InterfaceBases<RandomAccessReadStream, RandomAccessWriteStream>;
};

class AppendStream : public virtual RandomAccessReadStream, public virtual WriteStream {
 public:
  static constexpr uint32_t kInterfaceId = 0xe3cd28d4;
  static constexpr const char kInterfaceName[] = "Kestrum.AppendStream";
  using Bases = Processor::InterfaceBases<RandomAccessReadStream, WriteStream>;
};

// "Kestrum.SecuredObject": an object that takes a logon.
class SecuredObject : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x7043f4dd;
  static constexpr const char kInterfaceName[] = "Kestrum.SecuredObject";
};

// "Kestrum.SystemPlatform": the processor family of a system.
class SystemPlatform : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x6ff1dea6;
  static constexpr const char kInterfaceName[] = "Kestrum.SystemPlatform";
};

// "Kestrum.Preview": a description and icons of an object.
class Preview : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x0f5389d7;
  static constexpr const char kInterfaceName[] = "Kestrum.Preview";
};

// "Kestrum.Cancelable": a running operation that can be stopped.
class Cancelable : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0xee9f36ff;
  static constexpr const char kInterfaceName[] = "Kestrum.Cancelable";
  virtual void Cancel() = 0;
};

// One id for Cancel wherever an interface has it ("Kestrum.ClassMethod"
// among them).
constexpr uint32_t kCancelMemberId = 0xb6a4901a;

extern const Processor::InterfaceRecord kEnumeratorDataProviderRecord;
extern const Processor::InterfaceRecord kEnumeratorObjectDataProviderRecord;
extern const Processor::InterfaceRecord kComputerRecord;
extern const Processor::InterfaceRecord kEventHandlerRecord;
extern const Processor::InterfaceRecord kCompareRecord;
extern const Processor::InterfaceRecord kWriteStreamRecord;
extern const Processor::InterfaceRecord kReadStreamRecord;
extern const Processor::InterfaceRecord kRandomAccessStreamRecord;
extern const Processor::InterfaceRecord kRandomAccessReadStreamRecord;
extern const Processor::InterfaceRecord kRandomAccessWriteStreamRecord;
extern const Processor::InterfaceRecord kRandomAccessReadWriteStreamRecord;
extern const Processor::InterfaceRecord kAppendStreamRecord;
extern const Processor::InterfaceRecord kSecuredObjectRecord;
extern const Processor::InterfaceRecord kSystemPlatformRecord;
extern const Processor::InterfaceRecord kPreviewRecord;
extern const Processor::InterfaceRecord kCancelableRecord;

}  // namespace Kestrum

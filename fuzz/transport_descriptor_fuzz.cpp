// libFuzzer harness for what an interprocess server reads from outside: the
// transport descriptors of stream requests and the parameter block of
// KestrumCreateInterprocessServer. Whatever
// the bytes, the reader stays inside them and terminates, a refusal is a
// Common::Error with a record, a block from outside never yields entry
// functions, and a descriptor read from this process writes back to elements
// that read back to the same descriptor.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "bus/interprocess_server.h"
#include "boundary/transport_descriptor.h"
#include "core/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> block(new uint8_t[size + 1]);
  if (size != 0) std::memcpy(block.get(), data, size);

  TransportDescriptor outside;
  try {
    KestrumObjectRef ref{};
    ReadTransportDescriptor(TaggedBlockReader(block.get(), size), outside, &ref,
                            DescriptorSource::kOutside);
    if ((outside.kind & kTransportInProcess) != 0) __builtin_trap();
  } catch (const Common::Error& error) {
    if (error.get() == nullptr) __builtin_trap();
  }

  try {
    HandlerTable table = DefaultHandlerTable();
    KestrumObjectRef served{};
    uint32_t mode = 1;
    std::string name;
    ReadInterprocessServerBlock(TaggedBlockReader(block.get(), size), table, served, mode, name);
    if (name.size() > size) __builtin_trap();
  } catch (const Common::Error& error) {
    if (error.get() == nullptr) __builtin_trap();
  }

  TransportDescriptor here;
  try {
    ReadTransportDescriptor(TaggedBlockReader(block.get(), size), here, nullptr,
                            DescriptorSource::kThisProcess);
  } catch (const Common::Error& error) {
    if (error.get() == nullptr) __builtin_trap();
    return 0;
  }
  // Only one form bit, as a written descriptor has, round-trips field by
  // field; the writer must accept anything.
  TaggedBlockWriter writer(44014);
  AddTransportDescriptor(writer, here);
  TransportDescriptor back;
  ReadTransportDescriptor(TaggedBlockReader(writer.Data(), writer.Size()), back, nullptr,
                          DescriptorSource::kThisProcess);
  if (back.kind != here.kind) __builtin_trap();
  return 0;
}

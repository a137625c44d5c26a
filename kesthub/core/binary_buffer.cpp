/*
 * Makes zeroed or copied byte blocks and frees each with its last reference; a new block's initial
 * count of 1 passes to the BinaryRef through Adopt, without a second AddRef.
 */
#include "core/binary_buffer.h"

#include <cstring>
#include <new>

namespace Processor {

BinaryBuffer::BinaryBuffer(uint32_t size)
    : size_(size), data_(size == 0 ? nullptr : new uint8_t[size]()) {}

BinaryBuffer::~BinaryBuffer() { delete[] data_; }

BinaryRef BinaryBuffer::Create(uint32_t size) { return BinaryRef::Adopt(new BinaryBuffer(size)); }

BinaryRef BinaryBuffer::Copy(const void* data, uint32_t size) {
  BinaryRef ref = Create(size);
  if (size != 0) std::memcpy(ref->Data(), data, size);
  return ref;
}

void BinaryBuffer::Release() noexcept {
  // Acquire-release makes what other threads did before their Release visible ahead of the delete.
  if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

}  // namespace Processor

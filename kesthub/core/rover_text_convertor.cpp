/*
 * Adapts Processor::TextConvertor to the interface the error factory prints through, passing both
 * the length query and the conversion straight on.
 */
#include "core/rover_text_convertor.h"

#include <new>

#include "core/formatter.h"

namespace {

// Owned by the error factory; called under its lock.
class RoverTextConvertor : public NarrowTextConvertor {
 public:
  explicit RoverTextConvertor(uint32_t type) : convertor_(type, false) {}
  int32_t NarrowLength(const Processor::String& text) override {
    return convertor_.GetBufferLength(text);
  }
  int32_t ToNarrow(char* out, int32_t capacity, const Processor::String& text) override {
    return convertor_.ToNarrow(out, capacity, text);
  }

 private:
  Processor::TextConvertor convertor_;
};

}  // namespace

std::unique_ptr<NarrowTextConvertor> CreateRoverTextConvertor(uint32_t conversionType) {
  // The nothrow form turns a failed allocation into null, which Print reports as a missing
  // convertor instead of losing the error being raised.
  return std::unique_ptr<NarrowTextConvertor>(new (std::nothrow)
                                                  RoverTextConvertor(conversionType));
}

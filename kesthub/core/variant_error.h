// The error that the Variant's type checks and conversions raise. The
// Variant class names it as its nested type
// (`using Error = Processor::VariantError;`), so sites write
// `Processor::Variant::Error` and handlers catch it by Common::Error.
#pragma once

#include "core/error.h"

namespace Processor {

// Any thread.
class VariantError : public Common::Error {
 public:
  using Common::Error::Error;
};
static_assert(sizeof(VariantError) == sizeof(void*));

}  // namespace Processor

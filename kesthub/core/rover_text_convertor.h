// The text convertor that the PathRover error factory prints with, made
// over the formatting objects. The platform's start-up installs it:
// SetRoverConvertorFactory(&CreateRoverTextConvertor).
#pragma once

#include <memory>

#include "core/rover_error_factory.h"

// A convertor of `conversionType` (a locfmt conversion type); null when none
// can be made. Any thread; each convertor is used by one thread at a time.
std::unique_ptr<NarrowTextConvertor> CreateRoverTextConvertor(uint32_t conversionType);

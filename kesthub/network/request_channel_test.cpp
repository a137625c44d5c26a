#include "network/request_channel.h"

#include <gtest/gtest.h>

namespace Processor::Network {
namespace {
}  // namespace
}  // namespace Processor::Network

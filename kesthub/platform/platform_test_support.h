// (tests) A temporary registry store and folder for the tests of the API
// table and the registry helpers, removed again after each test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "win32/test_folder.h"
#include "win32/test_text.h"

namespace PlatformTest {

using Win32Testing::Narrow;
using Win32Testing::Wide;

// Points KESTHUB_REGISTRY at a store in a fresh folder, which also serves
// the file tests; both go at the end of the test.
class TemporaryPlace : public Win32Testing::TemporaryRegistry {
 public:
  TemporaryPlace() : TemporaryRegistry("kesthub-platform") {}
};

}  // namespace PlatformTest

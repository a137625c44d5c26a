// The happens-before marks for valgrind's thread checkers, as the win32
// layer defines them (win32/valgrind_annotations.h).
#pragma once

#include "win32/valgrind_annotations.h"

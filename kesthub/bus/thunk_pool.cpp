#include "bus/thunk_pool.h"

#include "bus/request_adapters.h"

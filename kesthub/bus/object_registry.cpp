#include "bus/object_registry.h"

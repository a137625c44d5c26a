#include "bus/handler_table.h"

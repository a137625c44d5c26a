#include "core/thread_formatter_set.h"

namespace Processor {

ThreadFormatters& ThreadFormatterSet() {
  thread_local ThreadFormatters formatters;
  return formatters;
}

}  // namespace Processor

// The message table of programs that link the library statically (the host
// programs, test hosts): the shared library loads its table from its own
// resource section at start-up, which such a program neither has nor runs.
// It carries a copy of the table's member in its image instead
// (kesthub_host_messages) and loads it with this call, first thing in main.
#pragma once

namespace Processor {

// Fills the message slots from the copy linked into the program; false
// (after one line on standard error) when the copy does not load. Call once,
// before any other thread of the library exists.
bool StartupHostMessageTable();

}  // namespace Processor

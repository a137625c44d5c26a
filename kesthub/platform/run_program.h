// RunProgram: starts a program, a script or a document for the library,
// optionally waiting for it while watching a cancel event. Its user is the
// plug-in host launcher, which starts host processes with it.
#pragma once

#include <cstdint>

#include "core/processor_string.h"
#include "win32/types.h"

namespace Processor {

// What RunProgram did.
enum RunProgramResult : int32_t {
  kRunNotStarted = 0,  // nothing ran; exit code: the Windows error (or the shell's code)
  kRunEnded = 1,       // it ran and ended (or the wait failed); exit code: the process's
  kRunNotWaited = 2,   // it runs on: no cancel event (exit code 0) or cancelled (1)
};

// How RunProgram starts a path, from the path's end (case ignored).
enum class ProgramKind { kExecutable, kScript, kDocument };
ProgramKind ClassifyProgramPath(const String& path);

// Starts `path` with `arguments` (split into an argument vector by the
// Windows command-line rules; never given to a shell) in `workingDirectory`
// (empty: the caller's). An executable (".exe", or any file the caller may
// execute; a bare name only when found on PATH) runs directly; a script (".bat", ".cmd", ".sh") runs as
// /bin/sh's argument; anything else opens through the shell's "open" verb.
// With a cancel event it waits for the process or the event, whichever comes
// first; the process is never stopped. Every process handle it opens is
// closed before it returns. A failed start is traced at level 3. Runs on
// the caller's thread and blocks while it waits; never throws.
int32_t RunProgram(const String& path, const String& workingDirectory, const String& arguments,
                   HANDLE cancelEvent, DWORD* exitCode, bool hidden) noexcept;

}  // namespace Processor

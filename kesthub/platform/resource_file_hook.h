// The process-wide hook that opens a member of the archive appended to the
// library by its name. The resource loader installs its OpenResourceFile at
// start-up; the message-table loader reads "kesthub.msg" through it, so the
// platform's lower parts need not include the resource loader.
#pragma once

#include <memory>

#include "platform/byte_stream.h"

// A stream over the named member, or null when it cannot be opened. Must not
// throw: it runs inside start-up initialisers.
using OpenResourceFileHook = std::unique_ptr<ByteStream> (*)(const char* memberName);

// Set once at start-up (and by tests); null removes the hook. Any thread.
void SetOpenResourceFileHook(OpenResourceFileHook hook) noexcept;
OpenResourceFileHook GetOpenResourceFileHook() noexcept;
// Opens through the hook; null when no hook is set or it answers none.
std::unique_ptr<ByteStream> OpenResourceFileThroughHook(const char* memberName);

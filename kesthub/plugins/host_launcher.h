// The launcher of plug-in host processes: a plug-in registered to run in a
// separate process (or to attach to one) is served by a host program that
// this starts, guards across processes and waits for, then binds to at its
// local RPC endpoint. The bus's host-process module calls it for every
// object it is asked for.
#pragma once

#include <cstdint>
#include <string>

#include "bus/peer_connection.h"
#include "core/processor_string.h"
#include "win32/types.h"

namespace Processor {

// A connection to the local RPC endpoint of that name served by a process
// of this user, or null when none serves it (or its connection is closing).
// `waitMilliseconds` 0 asks once; otherwise the binder waits up to that
// long for the endpoint to appear. Any thread; never throws a non-library
// error.
using EndpointBinder = ResultRef<PeerConnection> (*)(const std::u16string& endpoint,
                                                    DWORD waitMilliseconds);
// The default binder connects to the endpoint's local RPC socket and joins
// it as the connecting end's client object (ConnectClient); waiting, it
// asks again every few milliseconds until the endpoint serves. Null
// restores the default. Set at start-up or by tests, before launches.
void SetEndpointBinder(EndpointBinder binder) noexcept;
ResultRef<PeerConnection> BindEndpoint(const std::u16string& endpoint, DWORD waitMilliseconds);

// How long a launch may wait for the start guard, for the host's readiness
// and for a waiting bind, each: a hung host must not block every later
// launch of its plug-in on the machine.
constexpr DWORD kHostStartLimitMilliseconds = 120000;
// Tests shorten it; 0 restores the default.
void SetHostStartLimit(DWORD milliseconds) noexcept;

// A connection to the host process of the plug-in `name` whose program is
// at `path`. An attachable plug-in first binds to the endpoint `name`; a
// host is started only when runInSeparateProcess is true, with
// "/permanent /endpoint:<name>" when attachable, else "/endpoint:<GUID>"
// (a new one per call). The start is serialised across processes by the
// mutex "ClientProtector/<name>"; a host whose descriptor states a protocol
// above 17 signals the semaphore <name> once it serves. Raises 0x2b0001 (no
// GUID), 0x2b0002 (the program did not start; token: the path), 0x2b0003
// (no start allowed, no connection, another user's guard or semaphore, or
// the limit ran out; token: the endpoint); the last two are traced at
// level 4. Any thread; blocks while it waits.
ResultRef<PeerConnection> LaunchHost(const String& path, bool runInSeparateProcess,
                                     bool attachToExistingProcess, const std::string& name);

constexpr uint32_t kErrorHostGuid = 0x2b0001;
constexpr uint32_t kErrorHostNotStarted = 0x2b0002;
constexpr uint32_t kErrorHostBindFailed = 0x2b0003;

}  // namespace Processor

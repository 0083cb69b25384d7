#pragma once
#include "Shared/Portable/Vantreel/Text/UText.h"

// Tells systemd about the service's state ("READY=1", "STOPPING=1") as one datagram to the
// AF_UNIX socket that $NOTIFY_SOCKET names ("@" at its start for the abstract namespace). Without
// the variable nothing is sent and the answer is true; false when the datagram cannot be sent.
// Threads: any thread.
bool NotifyServiceManager(UText<UTF8> state) noexcept;

// Whether a service manager started this process, so that service mode can run. systemd sets
// $NOTIFY_SOCKET for the installed unit (Type=notify); a unit of another type is recognised by
// $INVOCATION_ID together with PID 1 as the parent. $INVOCATION_ID alone does not count: a shell
// inherits it from the unit of a user's session, and so does anything started from that shell.
bool IsStartedByServiceManager() noexcept;

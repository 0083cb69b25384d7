#pragma once
#include "Shared/Portable/Vantreel/Text/UText.h"

// Tells systemd about the service's state ("READY=1", "STOPPING=1") as one datagram to the
// AF_UNIX socket that $NOTIFY_SOCKET names ("@" at its start for the abstract namespace). Without
// the variable nothing is sent and the answer is true; false when the datagram cannot be sent.
// Threads: any thread.
bool NotifyServiceManager(UText<UTF8> state) noexcept;

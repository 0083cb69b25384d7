#pragma once
#include <vector>

#include "Shared/Portable/Vantreel/Values/IPAddress.h"

// The IPv4 and IPv6 addresses of this machine's network interfaces as they stand now (getifaddrs),
// loopback included, each once (an IPv6 link-local address with its interface's zone). Raises
// SocketError when the system cannot list them. Threads: any thread.
std::vector<IPAddress> MachineAddresses();

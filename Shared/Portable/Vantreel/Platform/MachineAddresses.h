#pragma once
#include <vector>

#include "Shared/Portable/Vantreel/Values/IPAddress.h"

// The IPv4 and IPv6 addresses of this machine's network interfaces as they stand now (getifaddrs),
// loopback included, each once (an IPv6 link-local address with its interface's zone). Raises
// SocketError when the system cannot list them. Threads: any thread.
std::vector<IPAddress> MachineAddresses();

// The addresses a host name or address text resolves to through the system's resolver
// (getaddrinfo, any family, as a client about to connect resolves it: "127.1" and "localhost"
// included), each once, in the resolver's order; none when it does not resolve or holds a NUL
// byte. May wait for the resolver. Threads: any thread.
std::vector<IPAddress> HostAddresses(UText<UTF8> host);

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

// The address as the kernel dials it: an IPv4-mapped form as its IPv4 address, zone dropped.
IPAddress DialledAddress(IPAddress address) noexcept;
// The two addresses are one as dialled (DialledAddress): family and bytes.
bool IsSameDialledAddress(const IPAddress& a, const IPAddress& b) noexcept;
// The address as the judges below read it: DialledAddress, then an IPv6 address that carries an
// IPv4 address in its last 32 bits as that IPv4 address: the IPv4-compatible form (::a.b.c.d,
// ::/96 but :: and ::1) and the NAT64 form of the well-known prefix (64:ff9b::a.b.c.d), which a
// tunnel or a translator takes on to that IPv4 address. So "[::127.0.0.1]" and
// "[64:ff9b::a9fe:a9fe]" are judged as 127.0.0.1 and 169.254.169.254 are.
IPAddress JudgedAddress(IPAddress address) noexcept;

// A loopback (127.0.0.0/8, ::1) or unspecified address (0.0.0.0/8, ::, which Linux delivers to the
// loopback), read as JudgedAddress (IPv4-mapped, IPv4-compatible and NAT64 forms as their IPv4
// address); zones are ignored.
bool IsLoopbackOrUnspecified(const IPAddress& address) noexcept;
// A link-local address (169.254.0.0/16, fe80::/10), read as JudgedAddress.
bool IsLinkLocal(const IPAddress& address) noexcept;

// Whether a connection to the address reaches this machine: a loopback or unspecified address, or
// one of `machine` (this machine's addresses, MachineAddresses), both read as JudgedAddress.
bool IsThisMachineAddress(const IPAddress& address, const std::vector<IPAddress>& machine) noexcept;
// Whether a connection to the address stays on this machine or its link: a loopback, unspecified
// or link-local address, or one of `machine` (this machine's addresses, MachineAddresses), each
// compared by family and bytes as JudgedAddress reads them (zones ignored).
bool IsThisMachineOrLink(const IPAddress& address, const std::vector<IPAddress>& machine) noexcept;
// The judge of a request that may not reach this machine (HTTPRequestOptions::mayDial): true for an
// address that IsThisMachineOrLink with MachineAddresses() as they stand now refuses not; false too
// when the machine's addresses cannot be listed. Threads: any thread.
bool MayDialOffThisMachine(const IPAddress& address) noexcept;

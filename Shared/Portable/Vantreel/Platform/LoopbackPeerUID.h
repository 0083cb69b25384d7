#pragma once
#include <cstdint>
#include <optional>

// The account (user ID) that owns the other end of a TCP connection made over a loopback address
// (127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6), so that a peer on the same machine is known
// by its owner instead of by an address that any local program can use. The kernel is asked
// through NETLINK_SOCK_DIAG (inet_diag) for the one TCP socket whose source is exactly the
// connection's peer address and port and whose destination is exactly its local address and port.
// A peer seen as an IPv4-mapped address is looked for as IPv4 first, then as IPv6.
// Threads: any thread; each call opens and closes its own netlink socket.

// The peer's socket of a loopback connection as the kernel knows it.
struct LoopbackPeerSocket {
  // Its owner.
  std::uint32_t uid = 0;
  // The socket's inode, as /proc names it ("socket:[inode]").
  std::uint64_t inode = 0;
};

// The peer's socket of the connection `socket` (this side's descriptor). None when either end is
// not a loopback address, when the kernel knows no such socket (the peer closed and went away, or
// lives in another network namespace), or when the socket is found only as a time-wait or
// half-open entry or as an orphan that its program closed (no inode), none of which has an owner.
// Raises SocketError when the addresses cannot be read or the kernel cannot be asked.
std::optional<LoopbackPeerSocket> LoopbackPeer(int socket);
// LoopbackPeer's owner.
std::optional<std::uint32_t> LoopbackPeerUID(int socket);

// Whether the socket of the inode is open in this very process (a descriptor of /proc/self/fd): a
// connection that this process made to itself, as through a tunnel it dialled to its own port,
// has no other owner than the process, whatever its account. Reads every descriptor of the
// process, so a caller asks only when the answer matters. Raises SocketError when /proc/self/fd
// cannot be read.
bool IsSocketOfThisProcess(std::uint64_t inode);

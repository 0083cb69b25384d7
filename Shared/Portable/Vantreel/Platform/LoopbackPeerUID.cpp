/*
 * Finds who owns the far end of a loopback TCP connection. LoopbackPeer reads both addresses of
 * the descriptor, refuses a pair that is not loopback at both ends, and asks the kernel over
 * netlink for the socket that has them the other way round; LoopbackPeerUID keeps just the owner
 * from that answer. The inode found can then go to IsSocketOfThisProcess, which compares it with
 * the links in /proc/self/fd. An empty result means that no owner is known, while a failed system
 * call raises.
 */
#include "Shared/Portable/Vantreel/Platform/LoopbackPeerUID.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "Shared/Portable/Vantreel/Platform/Errors.h"
#include "Shared/Portable/Vantreel/Platform/SocketCalls.h"
#include "Shared/Portable/Vantreel/Threads/DescriptorFunctions.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"

namespace {

// The kernel's state of a connection request not yet accepted (include/net/tcp_states.h), which
// the C library's headers do not name.
constexpr std::uint8_t kTCPNewSynReceived = 12;

// One end of the connection as inet_diag names it: family, address bytes and port (network
// order).
struct Endpoint {
  // AF_UNSPEC stays for a family that FromSocketAddress does not handle, and IsLoopback then
  // refuses the endpoint.
  int family = AF_UNSPEC;
  std::uint32_t address[4] = {0, 0, 0, 0};
  std::uint16_t port = 0;
};

bool IsIPv4Loopback(const std::uint8_t* bytes) { return bytes[0] == 127; }

bool IsMappedIPv4(const in6_addr& address) { return IN6_IS_ADDR_V4MAPPED(&address); }

Endpoint FromSocketAddress(const sockaddr_storage& storage) {
  Endpoint endpoint;
  if (storage.ss_family == AF_INET) {
    const auto& address = reinterpret_cast<const sockaddr_in&>(storage);
    endpoint.family = AF_INET;
    std::memcpy(endpoint.address, &address.sin_addr, sizeof address.sin_addr);
    endpoint.port = address.sin_port;
  } else if (storage.ss_family == AF_INET6) {
    const auto& address = reinterpret_cast<const sockaddr_in6&>(storage);
    endpoint.family = AF_INET6;
    std::memcpy(endpoint.address, &address.sin6_addr, sizeof address.sin6_addr);
    endpoint.port = address.sin6_port;
  }
  return endpoint;
}

bool IsLoopback(const Endpoint& endpoint) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(endpoint.address);
  if (endpoint.family == AF_INET) {
    return IsIPv4Loopback(bytes);
  }
  if (endpoint.family != AF_INET6) {
    return false;
  }
  in6_addr address;
  std::memcpy(&address, endpoint.address, sizeof address);
  return IN6_IS_ADDR_LOOPBACK(&address) || (IsMappedIPv4(address) && IsIPv4Loopback(bytes + 12));
}

// The IPv4 form of an IPv4-mapped endpoint; any other endpoint unchanged.
Endpoint Unmapped(const Endpoint& endpoint) {
  in6_addr address;
  std::memcpy(&address, endpoint.address, sizeof address);
  if (endpoint.family != AF_INET6 || !IsMappedIPv4(address)) {
    return endpoint;
  }
  Endpoint unmapped;
  unmapped.family = AF_INET;
  // Word 3 holds bytes 12 to 15, copied as they stand, so the address stays in network order.
  unmapped.address[0] = endpoint.address[3];
  unmapped.port = endpoint.port;
  return unmapped;
}

sockaddr_storage SocketName(int socket, bool peer) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  const int result =
      peer ? ::getpeername(socket, reinterpret_cast<sockaddr*>(&storage), &length)
           : ::getsockname(socket, reinterpret_cast<sockaddr*>(&storage), &length);
  if (result != 0) {
    RaiseLastSocketError();
  }
  return storage;
}

// Asks for the one TCP socket from `source` to `destination` of their family.
std::optional<LoopbackPeerSocket> FindSocket(const Endpoint& source, const Endpoint& destination) {
  const HandleHolder diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (diag.IsEmpty()) {
    RaiseLastSocketError();
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP the kernel looks up one socket by its ID instead of listing the matches.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<std::uint8_t>(source.family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  // Every state bit is set, so the request itself rules out no state; the reply is judged by its
  // state and inode below.
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = source.port;
  message.request.id.idiag_dport = destination.port;
  std::memcpy(message.request.id.idiag_src, source.address, sizeof source.address);
  std::memcpy(message.request.id.idiag_dst, destination.address, sizeof destination.address);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (RetryOnInterrupt([&] {
        return ::sendto(diag.Get(), &message, sizeof message, 0,
                        reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
      }) < 0) {
    RaiseLastSocketError();
  }
  alignas(nlmsghdr) char reply[8192];
  const ssize_t length =
      RetryOnInterrupt([&] { return ::recv(diag.Get(), reply, sizeof reply, 0); });
  if (length < 0) {
    RaiseLastSocketError();
  }
  std::size_t left = static_cast<std::size_t>(length);
  for (const auto* header = reinterpret_cast<const nlmsghdr*>(reply); NLMSG_OK(header, left);
       header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      // ENOENT is an answer, no such socket, and not a failure; any other code is raised, its sign
      // turned back to a positive errno.
      if (error->error == -ENOENT) {
        return std::nullopt;
      }
      RaiseSocketError(static_cast<std::uint32_t>(-error->error));
    }
    if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      // Only a live socket has an owner. Time-wait and half-open entries are not full sockets,
      // and a socket whose program closed it lingers orphaned (as FIN_WAIT2 after the peer closed
      // first, for one) without an inode: the owner of each of them reads as 0, root's ID.
      if (found->idiag_inode == 0 || found->idiag_state == TCP_TIME_WAIT ||
          found->idiag_state == TCP_SYN_RECV || found->idiag_state == kTCPNewSynReceived) {
        return std::nullopt;
      }
      return LoopbackPeerSocket{found->idiag_uid, found->idiag_inode};
    }
  }
  return std::nullopt;
}

struct DirectoryCloser {
  void operator()(DIR* directory) const noexcept { ::closedir(directory); }
};

}  // namespace

std::optional<LoopbackPeerSocket> LoopbackPeer(int socket) {
  const Endpoint local = FromSocketAddress(SocketName(socket, false));
  const Endpoint peer = FromSocketAddress(SocketName(socket, true));
  if (!IsLoopback(local) || !IsLoopback(peer)) {
    return std::nullopt;
  }
  const Endpoint unmappedPeer = Unmapped(peer);
  const Endpoint unmappedLocal = Unmapped(local);
  if (unmappedPeer.family != peer.family && unmappedLocal.family == unmappedPeer.family) {
    if (std::optional<LoopbackPeerSocket> found = FindSocket(unmappedPeer, unmappedLocal)) {
      return found;
    }
  }
  return FindSocket(peer, local);
}

std::optional<std::uint32_t> LoopbackPeerUID(int socket) {
  const std::optional<LoopbackPeerSocket> peer = LoopbackPeer(socket);
  return peer ? std::optional<std::uint32_t>(peer->uid) : std::nullopt;
}

bool IsSocketOfThisProcess(std::uint64_t inode) {
  const std::unique_ptr<DIR, DirectoryCloser> descriptors(::opendir("/proc/self/fd"));
  // A descriptor limit reached is a SocketError too: the caller answers "not known" for any.
  if (!descriptors) {
    throw SocketError(static_cast<std::uint32_t>(errno));
  }
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  // The longest wanted text is 29 bytes ("socket:[", 20 digits and "]"), so a target cut at 64
  // bytes cannot equal it.
  char target[64];
  // readdir returns null both at the end and on failure, and leaves errno alone at the end, so a
  // zero set before each call tells the two apart.
  errno = 0;
  while (const dirent* entry = ::readdir(descriptors.get())) {
    const ssize_t length =
        ::readlinkat(::dirfd(descriptors.get()), entry->d_name, target, sizeof target);
    // readlinkat adds no NUL, so the length bounds the text. An entry that is no link, such as
    // ".", gives -1 and is passed over.
    if (length > 0 && std::string_view(target, static_cast<std::size_t>(length)) == wanted) {
      return true;
    }
    // A failed readlinkat has set errno, which would otherwise look like a readdir failure after
    // the last entry.
    errno = 0;
  }
  if (errno != 0) {
    throw SocketError(static_cast<std::uint32_t>(errno));
  }
  return false;
}

#pragma once
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// The sockets that one readiness wait watches, for reading and for writing, and what the wait
// found: the server's pump fills one on every pass of its loop and waits once. The wait is one
// poll(2) through the process's clock (SocketSelect), so any descriptor number works; each set
// holds at most kCapacity sockets and ignores what comes beyond. An error or hang-up makes a
// socket both readable (if watched for reading) and writable (if watched for writing), so that the
// caller's read or write meets it.
// Threads: one owner.
class SocketSelectSet {
 public:
  static constexpr std::size_t kCapacity = 16384;

  // Empties both sets and forgets the last wait's findings.
  void Clear();
  // Watches the socket; -1, a socket already in the set and a socket beyond a full set are
  // ignored.
  void AddRead(int socket);
  void AddWrite(int socket);
  // Nothing was added since the last Clear.
  bool IsEmpty() const noexcept { return entries_.empty(); }
  // Waits until a watched socket is ready or the time-out passes (a negative one waits without
  // limit; an empty set only sleeps for the time-out) and answers the number of ready sockets.
  int Select(std::int64_t timeoutMicroseconds);
  // What the last Select found; false for -1 and for sockets not in that set.
  bool IsReadable(int socket) const noexcept;
  bool IsWritable(int socket) const noexcept;

 private:
  // The socket's entry; null when it is in neither set.
  const pollfd* Entry(int socket) const noexcept;
  void Add(int socket, short event, std::size_t& count);

  std::vector<pollfd> entries_;
  // Index into entries_ by socket number, -1 for none; entries of sockets added since the last
  // Clear only.
  std::vector<std::int32_t> indexOf_;
  std::size_t readCount_ = 0;
  std::size_t writeCount_ = 0;
};

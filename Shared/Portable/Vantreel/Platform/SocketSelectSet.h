#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"

struct epoll_event;

// The sockets that one readiness wait watches, for reading and for writing, and what the wait
// found: the server's pump names every socket it wants on each pass of its loop and waits once.
// The wait is one epoll instance that keeps its registrations from pass to pass: Select changes
// only the sockets whose interest changed since the last wait (added, dropped, read or write
// turned on or off), so a pass over many idle connections costs the kernel nothing per socket,
// and the wait goes through the process's clock (Clock::EpollUntil), so any descriptor number
// works and fake clocks decide its time-out. Each set (reading, writing) holds at most kCapacity
// sockets and ignores what comes beyond. An error or hang-up makes a socket both readable (if
// watched for reading) and writable (if watched for writing), so that the caller's read or write
// meets it; a socket that cannot be watched at all (not open) is found ready the same way at once.
// Descriptor numbers: a number that was watched and has since been closed and given to another
// socket must be passed to Forget before it is added again (the kernel dropped the old
// registration with the old socket, the set would not know); a number dropped from the set for a
// pass needs nothing.
// Ownership: owns its epoll descriptor (made at the first Select). Threads: one owner.
class SocketSelectSet {
 public:
  static constexpr std::size_t kCapacity = 16384;

  SocketSelectSet() noexcept;
  ~SocketSelectSet();
  SocketSelectSet(const SocketSelectSet&) = delete;
  SocketSelectSet& operator=(const SocketSelectSet&) = delete;

  // Empties both sets and forgets the last wait's findings; the kernel keeps watching until the
  // next Select, which drops what was not added again.
  void Clear();
  // Watches the socket; -1, a socket already in the set and a socket beyond a full set are
  // ignored.
  void AddRead(int socket);
  void AddWrite(int socket);
  // The number now names a socket other than the one watched before (see above).
  void Forget(int socket) noexcept;
  // Nothing was added since the last Clear.
  bool IsEmpty() const noexcept { return wanted_.empty(); }
  // Waits until a watched socket is ready or the time-out passes (a negative one waits without
  // limit; an empty set only sleeps for the time-out) and answers the number of ready sockets.
  // Raises Windows::Error when the wait fails, SocketError when no epoll instance can be made.
  int Select(std::int64_t timeoutMicroseconds);
  // As Select, until `deadline` on CurrentClock()'s monotonic time (Clock::kNoDeadline: no limit).
  // A caller that holds a deadline passes it as it is: turned into a time-out and back, it would
  // move by whatever time passed between the two readings of the clock.
  int SelectUntil(std::int64_t deadline);
  // What the last Select found; false for -1 and for sockets not in that set.
  bool IsReadable(int socket) const noexcept;
  bool IsWritable(int socket) const noexcept;

 private:
  // Interest and findings of one descriptor number: kRead, kWrite and (findings only) kFailed.
  struct Slot {
    std::uint8_t wanted = 0;
    std::uint8_t registered = 0;
    std::uint8_t found = 0;
  };

  void Add(int socket, std::uint8_t interest, std::size_t& count);
  // Brings the kernel's registrations to what was added since Clear; a socket it refuses is
  // found failed at once. Answers the number of those.
  std::size_t Register();
  // Records a finding of the last wait for the socket.
  void Find(int socket, std::uint8_t finding);
  const Slot* SlotOf(int socket) const noexcept;

  HandleHolder epoll_;
  // By descriptor number.
  std::vector<Slot> slots_;
  // Added since Clear, in order; registered with the kernel; with findings.
  std::vector<int> wanted_;
  std::vector<int> registered_;
  std::vector<int> found_;
  std::vector<epoll_event> events_;
  std::size_t readCount_ = 0;
  std::size_t writeCount_ = 0;
};

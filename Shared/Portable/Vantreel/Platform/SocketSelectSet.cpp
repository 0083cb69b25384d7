/*
 * Waits on many sockets with one epoll instance and tells the kernel only about differences. A
 * slot per descriptor number holds three bit masks (wanted, registered, found), and three lists
 * name the numbers whose masks may be set, so no step walks the whole slot table. A pass runs
 * Clear, AddRead and AddWrite, Select, then IsReadable and IsWritable; those two need the wanted
 * masks, so Clear must wait until the answers have been read.
 */
#include "Shared/Portable/Vantreel/Platform/SocketSelectSet.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>

#include "Shared/Portable/Vantreel/Platform/SocketCalls.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

namespace {

constexpr std::uint8_t kRead = 1;
constexpr std::uint8_t kWrite = 2;
constexpr std::uint8_t kFailed = 4;

// Without EPOLLET the watch is level-triggered: data left unread makes the next wait report the
// socket again.
std::uint32_t EpollEvents(std::uint8_t interest) noexcept {
  return ((interest & kRead) != 0 ? EPOLLIN : 0u) | ((interest & kWrite) != 0 ? EPOLLOUT : 0u);
}

// EPOLL_CTL_ADD or EPOLL_CTL_MOD as `registered` says, the other one when the kernel knows
// better (a number whose old socket went, a registration the set did not make); false when the
// socket cannot be watched.
bool Watch(int epoll, int socket, std::uint8_t interest, bool registered) noexcept {
  epoll_event event{};
  event.events = EpollEvents(interest);
  event.data.fd = socket;
  const int first = registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(epoll, first, socket, &event) == 0) {
    return true;
  }
  if (errno != (registered ? ENOENT : EEXIST)) {
    return false;
  }
  return ::epoll_ctl(epoll, registered ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, socket, &event) == 0;
}

}  // namespace

// Defined here because the vector of epoll_event needs the complete type, which the header only
// declares.
SocketSelectSet::SocketSelectSet() noexcept = default;

SocketSelectSet::~SocketSelectSet() = default;

// Leaves slot.registered and registered_ alone: Register needs them to see what changed since the
// last wait.
void SocketSelectSet::Clear() {
  for (const int socket : wanted_) {
    slots_[static_cast<std::size_t>(socket)].wanted = 0;
  }
  wanted_.clear();
  for (const int socket : found_) {
    slots_[static_cast<std::size_t>(socket)].found = 0;
  }
  found_.clear();
  readCount_ = 0;
  writeCount_ = 0;
}

void SocketSelectSet::AddRead(int socket) { Add(socket, kRead, readCount_); }

void SocketSelectSet::AddWrite(int socket) { Add(socket, kWrite, writeCount_); }

void SocketSelectSet::Add(int socket, std::uint8_t interest, std::size_t& count) {
  if (socket < 0) {
    return;
  }
  const auto number = static_cast<std::size_t>(socket);
  if (number >= slots_.size()) {
    slots_.resize(number + 1);
  }
  Slot& slot = slots_[number];
  if ((slot.wanted & interest) != 0 || count >= kCapacity) {
    return;
  }
  ++count;
  // The first interest lists the socket; a second one only adds its bit, so a socket watched both
  // ways is in wanted_ once, with mask 3.
  if (slot.wanted == 0) {
    wanted_.push_back(socket);
  }
  slot.wanted = static_cast<std::uint8_t>(slot.wanted | interest);
}

// With the mask at 0, the next Register sees a difference from wanted and adds the number to the
// kernel again, even when the interest is the same as before.
void SocketSelectSet::Forget(int socket) noexcept {
  if (socket >= 0 && static_cast<std::size_t>(socket) < slots_.size()) {
    slots_[static_cast<std::size_t>(socket)].registered = 0;
  }
}

std::size_t SocketSelectSet::Register() {
  for (const int socket : registered_) {
    Slot& slot = slots_[static_cast<std::size_t>(socket)];
    if (slot.registered != 0 && slot.wanted == 0) {
      // Fails harmlessly when the socket has been closed meanwhile (the kernel dropped it then).
      ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, socket, nullptr);
      slot.registered = 0;
    }
  }
  registered_.clear();
  std::size_t refused = 0;
  for (const int socket : wanted_) {
    Slot& slot = slots_[static_cast<std::size_t>(socket)];
    // registered 1 and wanted 3 give one EPOLL_CTL_MOD for both directions; equal masks cost no
    // system call.
    if (slot.registered != slot.wanted) {
      if (Watch(epoll_.Get(), socket, slot.wanted, slot.registered != 0)) {
        slot.registered = slot.wanted;
      } else {
        // Left at 0, so the next Select tries the socket again if it is still wanted.
        slot.registered = 0;
        Find(socket, kFailed);
        ++refused;
      }
    }
    if (slot.registered != 0) {
      registered_.push_back(socket);
    }
  }
  return refused;
}

void SocketSelectSet::Find(int socket, std::uint8_t finding) {
  Slot& slot = slots_[static_cast<std::size_t>(socket)];
  if (slot.found == 0) {
    found_.push_back(socket);
  }
  slot.found = static_cast<std::uint8_t>(slot.found | finding);
}

int SocketSelectSet::Select(std::int64_t timeoutMicroseconds) {
  Clock& clock = CurrentClock();
  return SelectUntil(timeoutMicroseconds < 0 ? Clock::kNoDeadline
                                             : clock.DeadlineAfter(timeoutMicroseconds));
}

int SocketSelectSet::SelectUntil(std::int64_t deadline) {
  if (epoll_.IsEmpty()) {
    epoll_ = HandleHolder(::epoll_create1(EPOLL_CLOEXEC));
    if (epoll_.IsEmpty()) {
      RaiseLastSocketError();
    }
  }
  // Old findings go before Register runs, because Register records the refused sockets as new
  // ones.
  for (const int socket : found_) {
    slots_[static_cast<std::size_t>(socket)].found = 0;
  }
  found_.clear();
  const std::size_t refused = Register();
  // One place per registered socket lets a single wait report them all; epoll_wait refuses a
  // maximum of 0, hence at least 1 for an empty set.
  events_.resize(std::max<std::size_t>(registered_.size(), 1));
  Clock& clock = CurrentClock();
  // Sockets found failed already are ready now: the wait only collects what else is.
  const int ready = clock.EpollUntil(epoll_.Get(), events_.data(),
                                     static_cast<int>(events_.size()),
                                     refused != 0 ? clock.MonotonicMicroseconds() : deadline);
  for (int i = 0; i < ready; ++i) {
    const epoll_event& event = events_[static_cast<std::size_t>(i)];
    const int socket = event.data.fd;
    // A socket dropped from the set since it was registered is not reported.
    if (socket < 0 || static_cast<std::size_t>(socket) >= slots_.size() ||
        slots_[static_cast<std::size_t>(socket)].wanted == 0) {
      continue;
    }
    Find(socket, static_cast<std::uint8_t>(((event.events & EPOLLIN) != 0 ? kRead : 0) |
                                           ((event.events & EPOLLOUT) != 0 ? kWrite : 0) |
                                           ((event.events & (EPOLLERR | EPOLLHUP)) != 0 ? kFailed
                                                                                         : 0)));
  }
  // Counts sockets, not events: one both readable and writable is 1, and refused sockets are
  // included.
  return static_cast<int>(found_.size());
}

const SocketSelectSet::Slot* SocketSelectSet::SlotOf(int socket) const noexcept {
  if (socket < 0 || static_cast<std::size_t>(socket) >= slots_.size()) {
    return nullptr;
  }
  return &slots_[static_cast<std::size_t>(socket)];
}

// A socket wanted only for reading and found with kFailed is readable here but not writable in
// IsWritable.
bool SocketSelectSet::IsReadable(int socket) const noexcept {
  const Slot* slot = SlotOf(socket);
  return slot != nullptr && (slot->wanted & kRead) != 0 && (slot->found & (kRead | kFailed)) != 0;
}

bool SocketSelectSet::IsWritable(int socket) const noexcept {
  const Slot* slot = SlotOf(socket);
  return slot != nullptr && (slot->wanted & kWrite) != 0 &&
         (slot->found & (kWrite | kFailed)) != 0;
}

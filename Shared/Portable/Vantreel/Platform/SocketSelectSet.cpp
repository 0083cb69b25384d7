#include "Shared/Portable/Vantreel/Platform/SocketSelectSet.h"

#include "Shared/Portable/Vantreel/Platform/SocketCalls.h"

namespace {

constexpr short kFailureEvents = POLLERR | POLLHUP | POLLNVAL;

}  // namespace

void SocketSelectSet::Clear() {
  for (const pollfd& entry : entries_) {
    indexOf_[static_cast<std::size_t>(entry.fd)] = -1;
  }
  entries_.clear();
  readCount_ = 0;
  writeCount_ = 0;
}

void SocketSelectSet::AddRead(int socket) { Add(socket, POLLIN, readCount_); }

void SocketSelectSet::AddWrite(int socket) { Add(socket, POLLOUT, writeCount_); }

void SocketSelectSet::Add(int socket, short event, std::size_t& count) {
  if (socket < 0) {
    return;
  }
  const auto slot = static_cast<std::size_t>(socket);
  if (slot >= indexOf_.size()) {
    indexOf_.resize(slot + 1, -1);
  }
  std::int32_t& index = indexOf_[slot];
  if (index >= 0 && (entries_[static_cast<std::size_t>(index)].events & event) != 0) {
    return;
  }
  if (count >= kCapacity) {
    return;
  }
  ++count;
  if (index >= 0) {
    pollfd& entry = entries_[static_cast<std::size_t>(index)];
    entry.events = static_cast<short>(entry.events | event);
    entry.revents = 0;
    return;
  }
  index = static_cast<std::int32_t>(entries_.size());
  entries_.push_back(pollfd{socket, event, 0});
}

int SocketSelectSet::Select(std::int64_t timeoutMicroseconds) {
  for (pollfd& entry : entries_) {
    entry.revents = 0;
  }
  return SocketSelect(entries_.data(), entries_.size(), timeoutMicroseconds);
}

const pollfd* SocketSelectSet::Entry(int socket) const noexcept {
  if (socket < 0 || static_cast<std::size_t>(socket) >= indexOf_.size()) {
    return nullptr;
  }
  const std::int32_t index = indexOf_[static_cast<std::size_t>(socket)];
  return index < 0 ? nullptr : &entries_[static_cast<std::size_t>(index)];
}

bool SocketSelectSet::IsReadable(int socket) const noexcept {
  const pollfd* entry = Entry(socket);
  return entry != nullptr && (entry->events & POLLIN) != 0 &&
         (entry->revents & (POLLIN | kFailureEvents)) != 0;
}

bool SocketSelectSet::IsWritable(int socket) const noexcept {
  const pollfd* entry = Entry(socket);
  return entry != nullptr && (entry->events & POLLOUT) != 0 &&
         (entry->revents & (POLLOUT | kFailureEvents)) != 0;
}

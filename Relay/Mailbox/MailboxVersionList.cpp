/*
 * Keeps the trimmed components of the versions end to end in one vector, in entry order, with each
 * entry holding the start and length of its run. push_back writes that layout, Append and resize
 * must preserve it, and operator[] rebuilds a whole version from it.
 */
#include "Relay/Mailbox/MailboxVersionList.h"

MailboxVersionList::MailboxVersionList(std::initializer_list<MailboxVersionItem> items) {
  for (const MailboxVersionItem& item : items) {
    push_back(item);
  }
}

MailboxVersionItem MailboxVersionList::operator[](std::size_t index) const {
  const Entry& entry = entries_[index];
  const std::uint32_t* first = components_.data() + entry.first;
  return MailboxVersionItem{entry.computerID,
                            ManyVersion(ManyVersionRange(first, first + entry.count))};
}

void MailboxVersionList::push_back(const MailboxVersionItem& item) {
  const ManyVersionRange used = TrimManyVersion(item.version);
  // The start is the component count before the insert below.
  entries_.push_back(Entry{item.computerID, static_cast<std::uint32_t>(components_.size()),
                           static_cast<std::uint32_t>(used.size())});
  components_.insert(components_.end(), used.begin(), used.end());
}

void MailboxVersionList::Append(const MailboxVersionList& other) {
  // Appending the list to itself would grow entries_ while the loop walks it, so a copy is
  // appended.
  if (&other == this) {
    const MailboxVersionList copy = other;
    Append(copy);
    return;
  }
  const std::uint32_t shift = static_cast<std::uint32_t>(components_.size());
  for (Entry entry : other.entries_) {
    // With 5 components already here, an appended entry that started at 2 starts at 7.
    entry.first += shift;
    entries_.push_back(entry);
  }
  components_.insert(components_.end(), other.components_.begin(), other.components_.end());
}

void MailboxVersionList::assign(std::size_t count, const MailboxVersionItem& item) {
  clear();
  for (std::size_t index = 0; index < count; ++index) {
    push_back(item);
  }
}

void MailboxVersionList::resize(std::size_t count) {
  if (count >= entries_.size()) {
    return;
  }
  // Runs lie in entry order, so the kept components end where the first dropped entry starts.
  components_.resize(entries_[count].first);
  entries_.resize(count);
}

void MailboxVersionList::clear() noexcept {
  entries_.clear();
  components_.clear();
}

std::vector<std::uint64_t> MailboxVersionList::ComputerIDs() const {
  std::vector<std::uint64_t> ids;
  ids.reserve(entries_.size());
  for (const Entry& entry : entries_) {
    ids.push_back(entry.computerID);
  }
  return ids;
}

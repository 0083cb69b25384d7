#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <vector>

#include "Relay/ClientRegister/MailboxVersionItem.h"

// Computers with a mailbox version each, in order, as mailbox requests and the gather queue hold
// them: an entry keeps its ComputerID and only the components up to its version's last non-zero
// one, 16 bytes and 4 a component, where a MailboxVersionItem is 520 bytes whatever its version.
// So the records a request of many computers turns into stay smaller than its JSON text. Entries
// are read back as whole MailboxVersionItems, by value; a duplicate is kept as given.
// Threads: a plain value.
class MailboxVersionList {
 public:
  // Walks the entries, each made as a MailboxVersionItem when read.
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = MailboxVersionItem;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = MailboxVersionItem;

    const_iterator() noexcept = default;
    const_iterator(const MailboxVersionList& list, std::size_t index) noexcept
        : list_(&list), index_(index) {}
    MailboxVersionItem operator*() const { return (*list_)[index_]; }
    const_iterator& operator++() noexcept {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) noexcept {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
      return a.index_ == b.index_;
    }

   private:
    const MailboxVersionList* list_ = nullptr;
    std::size_t index_ = 0;
  };

  MailboxVersionList() noexcept = default;
  MailboxVersionList(std::initializer_list<MailboxVersionItem> items);

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const_iterator begin() const noexcept { return const_iterator(*this, 0); }
  const_iterator end() const noexcept { return const_iterator(*this, entries_.size()); }
  // The entry at `index` (below size()).
  MailboxVersionItem operator[](std::size_t index) const;
  MailboxVersionItem front() const { return (*this)[0]; }
  std::uint64_t ComputerID(std::size_t index) const { return entries_[index].computerID; }

  void push_back(const MailboxVersionItem& item);
  // Room for `count` entries (their components grow as they come).
  void reserve(std::size_t count) { entries_.reserve(count); }
  // The entries of `other` after these.
  void Append(const MailboxVersionList& other);
  // `count` entries of `item` in place of what the list held.
  void assign(std::size_t count, const MailboxVersionItem& item);
  // Keeps the first `count` entries (no more than it has).
  void resize(std::size_t count);
  void clear() noexcept;

  // The ComputerIDs, in order.
  std::vector<std::uint64_t> ComputerIDs() const;

 private:
  struct Entry {
    std::uint64_t computerID;
    // The entry's components: components_[first, first + count).
    std::uint32_t first;
    std::uint32_t count;
  };

  std::vector<Entry> entries_;
  std::vector<std::uint32_t> components_;
};

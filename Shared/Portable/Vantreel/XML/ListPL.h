#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/XML/Errors.h"

// The portable layer's ordered singly linked list (the attribute lists of the XML line writer). It
// keeps a count, a head, a tail and a cursor: Append stores a copy at the tail and leaves the
// cursor where it is; Rewind puts the cursor on the head; Next yields the element at the cursor and
// moves the cursor on. References to stored elements stay valid until the list is destroyed. Not
// copyable. Threads: one at a time.
template <class T>
class ListPL {
 public:
  ListPL() noexcept = default;
  ListPL(const ListPL&) = delete;
  ListPL& operator=(const ListPL&) = delete;
  // Frees every node with its element.
  ~ListPL() {
    while (head_ != nullptr) {
      Node* const next = head_->next;
      delete head_;
      head_ = next;
    }
  }

  // Stores a copy of the element at the tail (the first also becomes the head) and returns the
  // stored element. Allocation failures pass through and leave the list as it was.
  T& Append(const T& element) {
    Node* const node = new Node{nullptr, element};
    if (tail_ == nullptr) {
      head_ = node;
    } else {
      tail_->next = node;
    }
    tail_ = node;
    ++count_;
    return node->element;
  }
  // The cursor to the head (none for an empty list).
  void Rewind() noexcept { cursor_ = head_; }
  // True while an element is at the cursor.
  bool HasMore() const noexcept { return cursor_ != nullptr; }
  // The element at the cursor, moving the cursor to the next one; NoMoreItemsException past the
  // last element.
  T& Next() {
    if (cursor_ == nullptr) {
      throw NoMoreItemsException();
    }
    T& element = cursor_->element;
    cursor_ = cursor_->next;
    return element;
  }
  std::uint32_t Count() const noexcept { return count_; }

 private:
  struct Node {
    Node* next;
    T element;
  };

  std::uint32_t count_ = 0;
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  Node* cursor_ = nullptr;
};

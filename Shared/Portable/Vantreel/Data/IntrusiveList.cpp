/*
 * Keeps a doubly linked chain of elements and a second, singly linked chain of the iterators now
 * walking it. Appending and unlinking visit every registered iterator, so a walk survives changes
 * made in its own loop body; their cost grows with the number of live iterators, not of elements.
 */
#include "Shared/Portable/Vantreel/Data/IntrusiveList.h"

IntrusiveListLinks::~IntrusiveListLinks() {
  if (list_ != nullptr) {
    list_->Unlink(*this);
  }
}

IntrusiveListBase::~IntrusiveListBase() {
  IntrusiveListLinks* element = first_;
  while (element != nullptr) {
    IntrusiveListLinks* const next = element->next_;
    element->next_ = nullptr;
    element->previous_ = nullptr;
    element->list_ = nullptr;
    element = next;
  }
}

IntrusiveListBase::IteratorBase::IteratorBase(IntrusiveListBase& list) noexcept
    : list_(list), nextIterator_(list.firstIterator_) {
  list.firstIterator_ = this;
}

IntrusiveListBase::IteratorBase::~IteratorBase() {
  // Iterators may end in any order, so the chain is searched by link address, which spares a
  // special case for the head.
  for (IteratorBase** link = &list_.firstIterator_; *link != nullptr;
       link = &(*link)->nextIterator_) {
    if (*link == this) {
      *link = nextIterator_;
      return;
    }
  }
}

IntrusiveListLinks* IntrusiveListBase::IteratorBase::Step() noexcept {
  if (current_ != nullptr) {
    current_ = current_->next_;
  } else if (started_) {
    // The current element was removed or the walk had ended; Unlink or LinkBack left the element
    // to visit here, if there is one.
    current_ = next_;
  } else {
    current_ = list_.first_;
  }
  started_ = true;
  next_ = nullptr;
  return current_;
}

void IntrusiveListBase::LinkBack(IntrusiveListLinks& element) noexcept {
  // Relisting within this list moves the element: for A B, appending A gives B A, and an iterator
  // on A goes on with B, then meets A again.
  if (element.list_ != nullptr) {
    element.list_->Unlink(element);
  }
  element.list_ = this;
  element.previous_ = last_;
  element.next_ = nullptr;
  if (last_ != nullptr) {
    last_->next_ = &element;
  } else {
    first_ = &element;
  }
  last_ = &element;
  // An iterator past the last element (its element removed there, or its walk ended) goes on with
  // what is appended.
  for (IteratorBase* iterator = firstIterator_; iterator != nullptr;
       iterator = iterator->nextIterator_) {
    if (iterator->current_ == nullptr && iterator->started_ && iterator->next_ == nullptr) {
      iterator->next_ = &element;
    }
  }
}

void IntrusiveListBase::LinkFront(IntrusiveListLinks& element) noexcept {
  if (element.list_ != nullptr) {
    element.list_->Unlink(element);
  }
  // Only LinkBack wakes ended walks, which an empty list may have; in a list with elements, a new
  // first one lies behind every started walk.
  if (first_ == nullptr) {
    LinkBack(element);
    return;
  }
  element.list_ = this;
  element.previous_ = nullptr;
  element.next_ = first_;
  first_->previous_ = &element;
  first_ = &element;
}

IntrusiveListLinks* IntrusiveListBase::Unlink(IntrusiveListLinks& element) noexcept {
  if (element.list_ != this) {
    return nullptr;
  }
  IntrusiveListLinks* const next = element.next_;
  for (IteratorBase* iterator = firstIterator_; iterator != nullptr;
       iterator = iterator->nextIterator_) {
    if (iterator->current_ == &element) {
      iterator->current_ = nullptr;
      iterator->next_ = next;
    } else if (iterator->current_ == nullptr && iterator->next_ == &element) {
      // Handles successive removals: in A B C with the iterator on A, unlinking A and then B moves
      // next_ from B to C.
      iterator->next_ = next;
    }
  }
  if (element.previous_ != nullptr) {
    element.previous_->next_ = next;
  } else {
    first_ = next;
  }
  if (next != nullptr) {
    next->previous_ = element.previous_;
  } else {
    last_ = element.previous_;
  }
  element.next_ = nullptr;
  element.previous_ = nullptr;
  element.list_ = nullptr;
  return next;
}

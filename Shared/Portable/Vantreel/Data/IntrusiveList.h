#pragma once
#include <cstddef>

class IntrusiveListBase;

// The links that an element of an IntrusiveList carries inside itself: an element type derives
// from this class (publicly, once). An element is in at most one list at a time. A copy of an
// element is in no list, and assigning to an element keeps it where it is: the links are the
// element's place, not part of its value. An element destroyed while listed unlinks itself, with
// every iterator of its list adjusted as IntrusiveList::Remove does.
// Threads: none of its own; the list's owner serialises every use of the list and its elements.
class IntrusiveListLinks {
 public:
  IntrusiveListLinks() noexcept = default;
  IntrusiveListLinks(const IntrusiveListLinks&) noexcept {}
  IntrusiveListLinks& operator=(const IntrusiveListLinks&) noexcept { return *this; }
  ~IntrusiveListLinks();

  bool IsListed() const noexcept { return list_ != nullptr; }

 private:
  friend class IntrusiveListBase;

  IntrusiveListLinks* next_ = nullptr;
  IntrusiveListLinks* previous_ = nullptr;
  IntrusiveListBase* list_ = nullptr;
};

// The untyped list beneath IntrusiveList<T>: first and last element, and the chain of the
// iterators that walk it now.
class IntrusiveListBase {
 public:
  IntrusiveListBase() noexcept = default;
  IntrusiveListBase(const IntrusiveListBase&) = delete;
  IntrusiveListBase& operator=(const IntrusiveListBase&) = delete;
  // Unlinks every element (they stay alive, in no list). No iterator may still walk the list.
  ~IntrusiveListBase();

  bool IsEmpty() const noexcept { return first_ == nullptr; }

 protected:
  // A registered iterator: it stands on its current element (none before the first step and after
  // that element was removed) and, once its element was removed, remembers the element to visit
  // next.
  class IteratorBase {
   public:
    IteratorBase(const IteratorBase&) = delete;
    IteratorBase& operator=(const IteratorBase&) = delete;

   protected:
    explicit IteratorBase(IntrusiveListBase& list) noexcept;
    ~IteratorBase();
    // Steps to the element after the current one (the first on the first step) and answers it,
    // or null at the end.
    IntrusiveListLinks* Step() noexcept;
    IntrusiveListLinks* current_ = nullptr;

   private:
    friend class IntrusiveListBase;
    IntrusiveListBase& list_;
    // Meaningful while current_ is null: whether a step was taken, and the element to visit next.
    bool started_ = false;
    IntrusiveListLinks* next_ = nullptr;
    IteratorBase* nextIterator_ = nullptr;
  };

  // Appends, or puts in front; an element listed elsewhere (or here) is removed from there first.
  void LinkBack(IntrusiveListLinks& element) noexcept;
  void LinkFront(IntrusiveListLinks& element) noexcept;
  // Unlinks an element of this list, adjusting the iterators, and answers the element that
  // followed it (null for the last). An element of another list, or of none, is left alone and
  // null is answered.
  IntrusiveListLinks* Unlink(IntrusiveListLinks& element) noexcept;
  IntrusiveListLinks* FirstLinks() const noexcept { return first_; }
  IntrusiveListLinks* LastLinks() const noexcept { return last_; }
  static IntrusiveListLinks* NextLinks(const IntrusiveListLinks& element) noexcept {
    return element.next_;
  }

 private:
  friend class IntrusiveListLinks;

  IteratorBase* firstIterator_ = nullptr;
  IntrusiveListLinks* first_ = nullptr;
  IntrusiveListLinks* last_ = nullptr;
};

// A doubly linked list of elements that carry their own links (T derives from
// IntrusiveListLinks), so that listing and unlisting never allocate, and iterators that stay
// valid while elements are removed: an iterator whose element is removed goes on with the element
// that followed it, and one whose next element is removed goes on past it. The list owns nothing:
// elements outlive their time in it, or unlink themselves when destroyed.
// Threads: none; its owner serialises every use.
template <class T>
class IntrusiveList : public IntrusiveListBase {
 public:
  // Walks the list from its first element: `while (T* element = it.Next()) ...`. Registered with
  // the list while it lives, which must be shorter than the list's life.
  class Iterator : private IteratorBase {
   public:
    explicit Iterator(IntrusiveList& list) noexcept : IteratorBase(list) {}
    // The next element, or null at the end.
    T* Next() noexcept { return Element(Step()); }
    // The element stepped to last; null before the first step, at the end, or after it was
    // removed.
    T* Current() const noexcept { return Element(current_); }
  };

  void PushBack(T& element) noexcept { LinkBack(element); }
  void PushFront(T& element) noexcept { LinkFront(element); }
  // Removes the element and answers the one that followed it (null for the last, or when the
  // element is not in this list).
  T* Remove(T& element) noexcept { return Element(Unlink(element)); }
  T* First() const noexcept { return Element(FirstLinks()); }
  T* Last() const noexcept { return Element(LastLinks()); }
  static T* Next(const T& element) noexcept { return Element(NextLinks(element)); }

 private:
  static T* Element(IntrusiveListLinks* links) noexcept { return static_cast<T*>(links); }
};

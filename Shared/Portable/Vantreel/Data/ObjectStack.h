#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "Shared/Portable/Vantreel/Data/SegmentedStack.h"

// A stack of polymorphic objects that share a base with a virtual destructor, each built in place
// in a slot of at most kObjectBytes (composite message receivers keep their nested stages here).
// Objects never move, so references to them stay valid while others are pushed. Pop destroys the
// newest objects first, each through its virtual destructor; the destructor pops them all. The
// first kFirstBlockObjects slots live inside the stack itself, so a shallow stack never allocates.
// Ownership: owns the objects. Threads: a single-thread value.
template <class Base, std::size_t kObjectBytes, std::uint32_t kFirstBlockObjects = 4>
class ObjectStack {
  static_assert(std::has_virtual_destructor_v<Base>, "objects are destroyed through their base");

 public:
  ObjectStack() noexcept : stack_(kSlotBytes, firstBlock_, firstBlock_ + sizeof firstBlock_) {}
  ObjectStack(const ObjectStack&) = delete;
  ObjectStack& operator=(const ObjectStack&) = delete;
  ~ObjectStack() { Pop(Count()); }

  // Builds a T from the arguments on top of the stack. A constructor that throws leaves the stack
  // as it was; std::bad_alloc when a block cannot be made.
  template <class T, class... Arguments>
  T& Push(Arguments&&... arguments) {
    static_assert(std::is_base_of_v<Base, T>, "objects share the stack's base");
    static_assert(sizeof(T) <= kObjectBytes, "the object does not fit the stack's slots");
    static_assert(alignof(T) <= alignof(std::max_align_t), "over-aligned objects do not fit");
    Slot* const slot = static_cast<Slot*>(stack_.Push(kSlotBytes));
    PopUnlessBuilt guard{&stack_};
    T* const object =
        ::new (static_cast<void*>(slot->storage)) T(std::forward<Arguments>(arguments)...);
    guard.stack = nullptr;
    slot->object = object;
    return *object;
  }

  // Destroys the newest n objects (at most all), newest first.
  void Pop(std::uint32_t n) noexcept {
    n = std::min(n, Count());
    for (std::uint32_t i = 0; i < n; ++i) {
      static_cast<Slot*>(stack_.Element(Count() - 1 - i))->object->~Base();
    }
    stack_.Pop(n);
  }

  std::uint32_t Count() const noexcept { return stack_.Count(); }
  bool IsEmpty() const noexcept { return stack_.IsEmpty(); }
  // The object at the index (0 is the oldest); the index must be below Count().
  Base& operator[](std::uint32_t index) const noexcept {
    return *static_cast<Slot*>(stack_.Element(index))->object;
  }
  // The newest object; the stack must not be empty.
  Base& Top() const noexcept { return (*this)[Count() - 1]; }

 private:
  // The base pointer is kept beside the object, since the base need not start the object.
  struct alignas(std::max_align_t) Slot {
    Base* object;
    alignas(std::max_align_t) unsigned char storage[kObjectBytes];
  };
  static constexpr std::uint32_t kSlotBytes = sizeof(Slot);

  struct PopUnlessBuilt {
    SegmentedStack* stack;
    ~PopUnlessBuilt() {
      if (stack != nullptr) {
        stack->Pop(1);
      }
    }
  };

  alignas(std::max_align_t) unsigned char firstBlock_[kSlotBytes * kFirstBlockObjects];
  SegmentedStack stack_;
};

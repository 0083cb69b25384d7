#pragma once
#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <utility>

// The count record of SharingPtr: one heap record per shared object, holding the number of owners
// and the way to delete the object. Increments are relaxed and decrements acquire-release, so the
// owner whose decrement reaches zero sees every other owner's last use of the object before it
// deletes it. Threads: owners on any threads change the count at the same time.
class SharedCount {
 public:
  SharedCount() noexcept = default;
  SharedCount(const SharedCount&) = delete;
  SharedCount& operator=(const SharedCount&) = delete;
  virtual ~SharedCount() = default;

  void Increment() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  // True for the owner that takes the count to zero: that owner deletes the object and the record.
  bool Decrement() noexcept { return count_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  std::int32_t Count() const noexcept { return count_.load(std::memory_order_acquire); }
  // Deletes the object with the deleter it was given.
  virtual void DeleteObject() noexcept = 0;

 private:
  std::atomic<std::int32_t> count_{1};
};

// The record for an object of type U deleted by a D.
template <class U, class D>
class SharedCountFor final : public SharedCount {
 public:
  SharedCountFor(U* object, D deleter) noexcept : object_(object), deleter_(std::move(deleter)) {}
  void DeleteObject() noexcept override { deleter_(object_); }

 private:
  U* object_;
  D deleter_;
};

// Shared ownership of one object by owners that may live on different threads (JSON values,
// shared handles and files, texts of the XML reader): the last owner to go deletes the object,
// exactly once, with the deleter it was made with (delete by default; a SharingPtr<FileLocation>
// of the file layer deletes the file first). A SharingPtr<Base> may be made from a
// SharingPtr<Derived>; the object is still deleted as what it was made as. Empty owners hold
// nothing. Threads: the count is shared safely; the object itself is not protected, so an object
// shared between threads carries its own lock (MutexGuarded) or stays unchanged once shared. One
// SharingPtr variable is not to be changed by two threads at once. Prefer std::unique_ptr unless
// ownership is really shared across threads.
template <class T>
class SharingPtr {
 public:
  // Empty.
  SharingPtr() noexcept = default;
  // Takes ownership of the object (null gives an empty owner). If the record cannot be made, the
  // object is deleted and std::bad_alloc raised.
  template <class U, class D = std::default_delete<U>>
  requires std::convertible_to<U*, T*>
  explicit SharingPtr(U* object, D deleter = D()) : object_(object) {
    if (object != nullptr) {
      std::unique_ptr<U, D&> guard(object, deleter);
      count_ = new SharedCountFor<U, D>(object, deleter);
      guard.release();
    }
  }

  SharingPtr(const SharingPtr& other) noexcept : object_(other.object_), count_(other.count_) {
    if (count_ != nullptr) {
      count_->Increment();
    }
  }
  template <class U>
  requires std::convertible_to<U*, T*> SharingPtr(const SharingPtr<U>& other)
  noexcept : object_(other.object_), count_(other.count_) {
    if (count_ != nullptr) {
      count_->Increment();
    }
  }
  SharingPtr(SharingPtr&& other) noexcept : object_(other.object_), count_(other.count_) {
    other.object_ = nullptr;
    other.count_ = nullptr;
  }
  // Copies the source, swaps the copy in and releases what this owner held (self-assignment keeps
  // the count).
  SharingPtr& operator=(const SharingPtr& other) noexcept {
    SharingPtr(other).Swap(*this);
    return *this;
  }
  SharingPtr& operator=(SharingPtr&& other) noexcept {
    SharingPtr(std::move(other)).Swap(*this);
    return *this;
  }
  ~SharingPtr() { Reset(); }

  // Releases this owner's share; the last owner deletes the object and the record. Empty
  // afterwards.
  void Reset() noexcept {
    SharedCount* const count = count_;
    object_ = nullptr;
    count_ = nullptr;
    if (count != nullptr && count->Decrement()) {
      count->DeleteObject();
      delete count;
    }
  }
  // Exchanges the objects and records of two owners; counts are untouched.
  void Swap(SharingPtr& other) noexcept {
    std::swap(object_, other.object_);
    std::swap(count_, other.count_);
  }
  // True when this is the only owner (or the owner is empty).
  bool IsUnique() const noexcept { return count_ == nullptr || count_->Count() == 1; }

  T* Get() const noexcept { return object_; }
  T& operator*() const noexcept { return *object_; }
  T* operator->() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  template <class U>
  friend class SharingPtr;

  T* object_ = nullptr;
  SharedCount* count_ = nullptr;
};

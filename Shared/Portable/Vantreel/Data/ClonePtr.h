#pragma once
#include <memory>
#include <utility>

// An optional value on the heap that is copied deeply with its holder (optional parts of URLs and
// registration data, an optional port, an optional digest). Copies never share the value. T is
// copied as T: a ClonePtr of a base class does not clone derived objects. Threads: a plain value.
template <class T>
class ClonePtr {
 public:
  // No value.
  ClonePtr() noexcept = default;
  explicit ClonePtr(const T& value) : value_(std::make_unique<T>(value)) {}
  explicit ClonePtr(T&& value) : value_(std::make_unique<T>(std::move(value))) {}
  ClonePtr(const ClonePtr& other)
      : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  ClonePtr(ClonePtr&&) noexcept = default;
  // A copy of the other's value (or none) replaces this one's, which is deleted; self-assignment
  // does nothing. If the copy fails, this holder keeps its value.
  ClonePtr& operator=(const ClonePtr& other) {
    if (this != &other) {
      value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    }
    return *this;
  }
  ClonePtr& operator=(ClonePtr&&) noexcept = default;

  // The value, or null.
  T* Get() const noexcept { return value_.get(); }
  T& operator*() const noexcept { return *value_; }
  T* operator->() const noexcept { return value_.get(); }
  explicit operator bool() const noexcept { return value_ != nullptr; }
  // Deletes the value.
  void Reset() noexcept { value_.reset(); }

 private:
  std::unique_ptr<T> value_;
};

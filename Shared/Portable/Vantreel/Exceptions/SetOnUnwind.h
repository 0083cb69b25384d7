#pragma once
#include <exception>

// Sets a flag when the scope it guards is left by an exception, and leaves it alone when the scope
// ends normally: the mark of an object that failed half-way and takes nothing more.
//   const SetOnUnwind failed(done_);
// Ownership: borrows the flag, which must outlive the guard. Threads: the guarding thread's.
class SetOnUnwind {
 public:
  explicit SetOnUnwind(bool& flag) noexcept
      : flag_(flag), exceptions_(std::uncaught_exceptions()) {}
  SetOnUnwind(const SetOnUnwind&) = delete;
  SetOnUnwind& operator=(const SetOnUnwind&) = delete;
  ~SetOnUnwind() {
    if (std::uncaught_exceptions() > exceptions_) {
      flag_ = true;
    }
  }

 private:
  bool& flag_;
  const int exceptions_;
};

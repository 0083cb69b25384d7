#pragma once
#include <concepts>
#include <exception>

#include "Shared/Portable/Vantreel/Exceptions/Errors.h"
#include "Shared/Portable/Vantreel/Text/DebuggableException.h"

// An exception caught and kept as an object, to be reported or rethrown later, on the same thread
// or on another one: it holds a self-contained copy that depends on nothing of the thread that
// caught it. Made by CaptureCurrentException (ExceptionCapture.h) or directly from a value.
// Threads: an ordinary object; hand it over, do not share it.
class CaughtException {
 public:
  virtual ~CaughtException() = default;
  // Throws a copy of the kept exception.
  [[noreturn]] virtual void Rethrow() const = 0;
  virtual const char* what() const noexcept = 0;
  virtual UText<UTF8> Message() const = 0;
};

// Holds a copy of a T. Its Message() is the T's Message() for program exceptions, else its what()
// text.
template <class T>
requires std::derived_from<T, std::exception>
class CaughtExceptionOfType : public CaughtException {
 public:
  explicit CaughtExceptionOfType(const T& exception) : exception_(exception) {}

  [[noreturn]] void Rethrow() const override { throw exception_; }
  const char* what() const noexcept override { return exception_.what(); }
  UText<UTF8> Message() const override {
    if constexpr (std::derived_from<T, DebuggableException>) {
      return exception_.Message();
    } else {
      return UText<UTF8>(exception_.what());
    }
  }
  const T& Exception() const noexcept { return exception_; }

 private:
  T exception_;
};

// Any other standard exception: keeps its what() text in a CopiedStdException, which is what
// Rethrow throws; the original class is lost.
template <>
class CaughtExceptionOfType<std::exception> : public CaughtException {
 public:
  explicit CaughtExceptionOfType(const std::exception& exception) : exception_(exception.what()) {}

  [[noreturn]] void Rethrow() const override { throw exception_; }
  const char* what() const noexcept override { return exception_.what(); }
  UText<UTF8> Message() const override { return exception_.Message(); }
  const CopiedStdException& Exception() const noexcept { return exception_; }

 private:
  CopiedStdException exception_;
};

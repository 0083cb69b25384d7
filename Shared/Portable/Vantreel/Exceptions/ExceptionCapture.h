#pragma once
#include <cstddef>
#include <exception>
#include <memory>

#include "Shared/Portable/Vantreel/Exceptions/CaughtException.h"

// The process-wide registry of capture functions, through which an exception being handled becomes
// a CaughtException of its own type. It starts with the captures of std::exception and
// Windows::Error; a component that needs to keep another type T registers it once
// (RegisterExceptionCaptureOf<T>) before it captures. Threads: registration and capture hold the
// registry's lock, so captures on several threads run one at a time; a capture only copies the
// exception.

// Returns a CaughtExceptionOfType<T> when the exception is a T, else lets the exception pass.
using ExceptionCaptureFunction = std::unique_ptr<CaughtException> (*)(const std::exception_ptr&);

template <class T>
std::unique_ptr<CaughtException> CaptureExceptionOfType(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const T& caught) {
    return std::make_unique<CaughtExceptionOfType<T>>(caught);
  }
}

// Adds the function unless it is already registered.
void RegisterExceptionCapture(ExceptionCaptureFunction capture);

// Registers the capture of std::exception (a no-op after the first time) and then that of T.
template <class T>
void RegisterExceptionCaptureOf() {
  RegisterExceptionCapture(&CaptureExceptionOfType<std::exception>);
  RegisterExceptionCapture(&CaptureExceptionOfType<T>);
}

// Inside a catch block: the exception being handled as a new CaughtException. The captures are
// tried from the most recently registered to the first, so std::exception comes last; an exception
// that none recognises (an int, or no exception at all) gives a holder of ExceptionCannotBeCopied.
// Never throws for an unrecognised exception.
std::unique_ptr<CaughtException> CaptureCurrentException();

std::size_t ExceptionCaptureCountForTest();

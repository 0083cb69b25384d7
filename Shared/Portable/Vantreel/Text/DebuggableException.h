#pragma once
#include <exception>
#include <typeinfo>

#include "Shared/Portable/Vantreel/Text/UText.h"

namespace WindowsPlatform {
// The marker base that every program exception carries. No data, no operations.
class ExceptionDebuggingInfo {};
}  // namespace WindowsPlatform

// The root of the relay's exceptions. A class without data needs nothing more: its message is its
// class name, "class " followed by the fully qualified name, with "class " also before every
// template argument that is a class ("class CaughtExceptionOfType<class StopRequest>"). Exception
// classes live in named scopes: one in an anonymous namespace would read "(anonymous
// namespace)::...". Threads: thrown and caught on one thread; the class-name texts are process-wide
// and built once per type.
class DebuggableException : public std::exception, public WindowsPlatform::ExceptionDebuggingInfo {
 public:
  // The class name as a NUL-terminated text, valid for the life of the process.
  const char* what() const noexcept override;
  // The message as UTF-8; by default the class name.
  virtual UText<UTF8> Message() const;
  // The class name of the most derived class.
  const char* ClassName() const noexcept;
};

// The class-name text of any type (the same rule), valid for the life of the process.
const char* ClassNameOf(const std::type_info& type) noexcept;

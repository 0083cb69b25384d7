#pragma once
#include <optional>
#include <string>

// Sets an environment variable of the process (or unsets it, for nullopt) while it lives, and
// gives it back its earlier value, or unsets it again, when it goes, also when the test fails on
// the way. The process's environment is shared by every thread: tests change it on their own
// thread while nothing else reads it.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, const std::optional<std::string>& value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

/*
 * Changes and restores an environment variable through one helper, which keeps an unset variable
 * distinct from an empty one.
 */
#include "tests/fakes/ScopedEnvironment.h"

#include <stdlib.h>

#include <utility>

namespace {

void SetOrUnset(const std::string& name, const std::optional<std::string>& value) {
  if (value.has_value()) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnvironment::ScopedEnvironment(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // Copied before the change, since setenv or unsetenv may invalidate the text getenv returned.
  if (const char* previous = getenv(name_.c_str())) {
    previous_ = previous;
  }
  SetOrUnset(name_, value);
}

ScopedEnvironment::~ScopedEnvironment() { SetOrUnset(name_, previous_); }

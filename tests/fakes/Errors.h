#pragma once
#include <stdexcept>

// A fake or a guard could not set itself up (no temporary folder, no file for a script): the test
// cannot run as written.
class TestFixtureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

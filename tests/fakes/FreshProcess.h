#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <typeinfo>

// Checks made in a child process, where gtest assertions do not reach the parent: each failed
// check is printed to standard error, and Exit ends the child with status 0 when none failed.
class ChildChecks {
 public:
  void Expect(bool condition, const std::string& what) {
    if (!condition) {
      std::fprintf(stderr, "FAILED: %s\n", what.c_str());
      failed_ = true;
    }
  }
  // Runs `action`, which must raise an E; returns the exception's what() text ("" otherwise).
  template <class E, class Action>
  std::string ExpectThrow(Action action, const std::string& what) {
    try {
      action();
    } catch (const E& exception) {
      return exception.what();
    } catch (const std::exception& other) {
      Expect(false, what + ": raised " + typeid(other).name() + " (" + other.what() + ")");
      return "";
    }
    Expect(false, what + ": raised nothing");
    return "";
  }
  [[noreturn]] void Exit() {
    std::fflush(stderr);
    std::_Exit(failed_ ? 1 : 0);
  }

 private:
  bool failed_ = false;
};

// Runs `body(ChildChecks&)` in a new process started from this test binary (a death test of the
// "threadsafe" style, which runs this test alone from the start of a fresh process), and passes
// when every check there held; the failed checks show in the test's output.
#define EXPECT_IN_FRESH_PROCESS(body)               \
  do {                                              \
    GTEST_FLAG_SET(death_test_style, "threadsafe"); \
    EXPECT_EXIT(                                    \
        {                                           \
          ChildChecks checks;                       \
          (body)(checks);                           \
          checks.Exit();                            \
        },                                          \
        ::testing::ExitedWithCode(0), "");          \
  } while (false)

#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <typeinfo>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"

// Runs `operation`, which must raise exactly E (a FileIOError class, not a relative); checks the
// code and the (first) location it names.
template <class E, class F>
void ExpectFailure(F operation, std::uint32_t code, const FileLocation& location) {
  try {
    operation();
    ADD_FAILURE() << "nothing thrown";
  } catch (const E& e) {
    EXPECT_EQ(typeid(e), typeid(E)) << e.ClassName();
    EXPECT_EQ(e.Code(), code);
    EXPECT_EQ(e.Location(), location.Text());
  }
}

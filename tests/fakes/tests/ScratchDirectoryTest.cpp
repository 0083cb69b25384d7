/*
 * Checks that nested scratch directories hand VYD_ROOT back in reverse order of their making, from
 * a start with the variable unset and one with it set.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/fakes/ScopedEnvironment.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

// Copies the value, so a later change of the environment leaves the result intact; nullopt keeps
// unset apart from empty.
std::optional<std::string> Root() {
  const char* root = getenv("VYD_ROOT");
  return root != nullptr ? std::optional<std::string>(root) : std::nullopt;
}

// Each scratch root is VYD_ROOT while it lives; at its end it is gone with its content and the
// enclosing root (or none) is back.
TEST(ScratchDirectoryTest, NestedRootsAreRemovedAndGiveBackTheEnclosingRoot) {
  for (const std::optional<std::string>& enclosing :
       {std::optional<std::string>(), std::optional<std::string>("/enclosing")}) {
    SCOPED_TRACE(enclosing.value_or("(unset)"));
    // Made before the outer directory and so destroyed after it.
    const ScopedEnvironment around("VYD_ROOT", enclosing);
    // Kept outside the blocks, to be checked once the directories are gone.
    std::string outerPath;
    std::string innerPath;
    {
      const ScratchDirectory outer;
      outerPath = outer.Path();
      EXPECT_EQ(Root(), outerPath);
      {
        const ScratchDirectory inner;
        innerPath = inner.Path();
        EXPECT_NE(innerPath, outerPath);
        EXPECT_EQ(Root(), innerPath);
        std::filesystem::create_directories(inner.Path("registry/deep"));
        // Gives the removal a folder that is not empty.
        WriteFile(inner.Path("registry/deep/file"), "x");
        EXPECT_EQ(ReadFile(inner.Path("registry/deep/file")), "x");
      }
      EXPECT_FALSE(std::filesystem::exists(innerPath));
      EXPECT_EQ(Root(), outerPath);
    }
    EXPECT_FALSE(std::filesystem::exists(outerPath));
    EXPECT_EQ(Root(), enclosing);
  }
}

}  // namespace

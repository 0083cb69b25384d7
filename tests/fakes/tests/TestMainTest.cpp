#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "Shared/Portable/Vantreel/Files/MachineStateRoot.h"

namespace {

// A test that sets no scratch root still never reaches the machine's state root: the binary's main
// gave the process a throwaway one, beside the folder of its temporary files.
TEST(TestMainTest, TheProcessHasAThrowawayStateRoot) {
  const std::string root(MachineStateRoot().Text().View());
  EXPECT_NE(root, "/var/opt/tarvok");
  EXPECT_TRUE(std::filesystem::is_directory(root)) << root;
  const std::filesystem::path temporary = std::filesystem::temp_directory_path();
  EXPECT_EQ(std::filesystem::path(root).parent_path(), temporary.parent_path());
  EXPECT_NE(getenv("TMPDIR"), nullptr);
}

}  // namespace

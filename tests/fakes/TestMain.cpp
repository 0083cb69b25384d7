// The main of every test binary. Before any test runs it gives the process a throwaway folder:
// VYD_ROOT is its "state" (an empty state root) and TMPDIR its "tmp" (where ScratchDirectory and
// every other temporary file of a test goes), so a test that forgets its scratch root reads and
// writes the throwaway root, never the machine's (/var/opt/tarvok). The folder is removed when the
// tests end. A run that leaves the machine's state root behind where there was none fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

constexpr char kMachineStateRoot[] = "/var/opt/tarvok";

// The throwaway folder of this process, removed at the end.
class ThrowawayRoot {
 public:
  ThrowawayRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "relay-tests-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("relay tests: mkdtemp");
      std::exit(2);
    }
    folder_ = pattern;
    std::filesystem::create_directory(folder_ / "state");
    std::filesystem::create_directory(folder_ / "tmp");
    setenv("VYD_ROOT", (folder_ / "state").c_str(), 1);
    setenv("TMPDIR", (folder_ / "tmp").c_str(), 1);
  }
  ~ThrowawayRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  ThrowawayRoot(const ThrowawayRoot&) = delete;
  ThrowawayRoot& operator=(const ThrowawayRoot&) = delete;

 private:
  std::filesystem::path folder_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  std::error_code ignored;
  const bool machineRootExisted = std::filesystem::exists(kMachineStateRoot, ignored);
  int status = 0;
  {
    const ThrowawayRoot root;
    status = RUN_ALL_TESTS();
  }
  if (!machineRootExisted && std::filesystem::exists(kMachineStateRoot, ignored)) {
    std::fprintf(stderr, "relay tests: %s was created; tests must use their scratch root\n",
                 kMachineStateRoot);
    return 1;
  }
  return status;
}

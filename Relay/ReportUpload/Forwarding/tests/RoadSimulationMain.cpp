// The simulation of the forwarding roads as a tool (`make sim SEEDS=N`): runs the seeds asked, in
// parallel processes, and prints each seed whose run broke an invariant, with the first broken,
// then how many passed. Options: --seeds N (from --first S, default 1), --jobs J, --scenario NAME
// (one named scenario, or "named" for every one) and --trace (each step of a single run).
// Exits 1 when any run broke one.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Relay/ReportUpload/Forwarding/tests/RoadSimulation.h"

namespace {

// Runs the seeds of one job; the count of broken runs.
int RunSeeds(const std::vector<std::pair<std::uint64_t, std::string>>& runs, bool trace) {
  int broken = 0;
  for (const auto& [seed, scenario] : runs) {
    const RoadSimulationResult result = RunRoadSimulation({seed, scenario, trace});
    if (!result.passed || trace) {
      std::printf("%s\n", Described(result).c_str());
      std::fflush(stdout);
    }
    broken += result.passed ? 0 : 1;
  }
  return broken;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t seeds = 100;
  std::uint64_t first = 1;
  unsigned jobs = 1;
  std::string scenario;
  bool trace = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (option == "--seeds") {
      seeds = std::strtoull(value().c_str(), nullptr, 10);
    } else if (option == "--first") {
      first = std::strtoull(value().c_str(), nullptr, 10);
    } else if (option == "--jobs") {
      jobs = static_cast<unsigned>(std::max(1ul, std::strtoul(value().c_str(), nullptr, 10)));
    } else if (option == "--scenario") {
      scenario = value();
    } else if (option == "--trace") {
      trace = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--seeds N] [--first S] [--jobs J] [--scenario NAME|named] "
                   "[--trace]\n",
                   argv[0]);
      return 2;
    }
  }
  std::vector<std::pair<std::uint64_t, std::string>> runs;
  if (scenario == "named") {
    for (const std::string& name : RoadScenarioNames()) {
      runs.emplace_back(first, name);
    }
  } else {
    for (std::uint64_t seed = first; seed < first + seeds; ++seed) {
      runs.emplace_back(seed, scenario);
    }
  }
  jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, runs.size()));
  if (jobs <= 1) {
    const int broken = RunSeeds(runs, trace);
    std::printf("%zu runs, %d broken\n", runs.size(), broken);
    return broken == 0 ? 0 : 1;
  }
  // Each job a process of its own: a run installs the process's clock.
  std::vector<pid_t> children;
  for (unsigned job = 0; job < jobs; ++job) {
    std::vector<std::pair<std::uint64_t, std::string>> mine;
    for (std::size_t i = job; i < runs.size(); i += jobs) {
      mine.push_back(runs[i]);
    }
    const pid_t child = ::fork();
    if (child == 0) {
      const int broken = RunSeeds(mine, trace);
      std::fflush(stdout);
      ::_exit(std::min(broken, 100));
    }
    if (child < 0) {
      std::perror("fork");
      return 2;
    }
    children.push_back(child);
  }
  int broken = 0;
  for (const pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    broken += WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  std::printf("%zu runs, %d broken\n", runs.size(), broken);
  return broken == 0 ? 0 : 1;
}

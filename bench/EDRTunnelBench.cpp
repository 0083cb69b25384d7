// The EDR relay's tunnels under load (tests/fakes/Relay/EDRTunnelLoad.h): tunnels per second
// with the CONNECT-to-"200" times, idle tunnels held and what each costs, bytes through one tunnel
// against the same client's direct copy and through four at once, GETs answered during a flood of
// long Host headers. Each figure is the best of two short runs, but the tunnel's copy against the
// direct one, the median ratio of runs in turns; a floor missed fails the driver.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/LoadDriver.h"
#include "tests/fakes/Relay/EDRTunnelLoad.h"

namespace {

// At least this many must open; a rate of exactly 1,000 passes.
constexpr double kTunnelsPerSecondFloor = 1'000;
constexpr std::size_t kIdleTunnels = 5'000;
// An upper bound despite its name, as are the descriptor and p99 figures below: a larger value
// misses.
constexpr std::int64_t kIdleResidentFloor = 32 * 1024;
// The relay's own: the client's socket and the endpoint's. The clients' ends and the endpoint's
// are in a helper process (this machine's open-file limit would not hold all four per tunnel).
constexpr std::int64_t kIdleDescriptorFloor = 2;
// Compared with tunnel speed divided by direct speed, so 700 MiB/s against 1,000 (0.7) passes and
// 550 (0.55) misses.
constexpr double kCopyRatioFloor = 0.6;
// One tunnel or the direct connection copies all of it; with four at once each gets a quarter, so
// the totals stay comparable.
constexpr std::uint64_t kCopyBytes = 1ull << 30;
// The runs of the tunnel's copy and the direct one, in turns, before a miss is measured again.
constexpr int kCopyRuns = 3;
constexpr double kFloodGetP99Floor = 50;

// The flush brings each figure out at once even when stdout is a pipe or a file, which stdio would
// otherwise buffer in blocks.
void Print(const char* what, double value, const char* unit) {
  std::printf("%s: %.2f %s\n", what, value, unit);
  std::fflush(stdout);
}

void TunnelsPerSecond(benchmark::State& state) {
  for (auto _ : state) {
    EDRTunnelRate best;
    for (int run = 0; run < 2; ++run) {
      // Built inside the loop, so each run measures a rig of its own and the last one is gone
      // before the next starts.
      EDRTunnelRig rig;
      EDRTunnelRate rate = RunTunnels(rig, 64, 5);
      // A failure in either run counts, even if the other run is the one kept as best.
      if (rate.failed != 0) {
        MissFloor(state, std::to_string(rate.failed) + " tunnels failed");
      }
      // The test for the first run comes first so that the still empty `best` is never divided by
      // its seconds.
      if (run == 0 || rate.opened / rate.seconds > best.opened / best.seconds) {
        best = std::move(rate);
      }
    }
    const double perSecond = static_cast<double>(best.opened) / best.seconds;
    Print("tunnels per second (64 clients)", perSecond, "/s");
    // Both percentiles belong to the run with the higher rate; they are not the best latencies of
    // the two runs.
    Print("CONNECT to 200, p50", EDRPercentile(best.latencies, 0.5), "ms");
    Print("CONNECT to 200, p99", EDRPercentile(best.latencies, 0.99), "ms");
    state.counters["tunnels_per_s"] = perSecond;
    if (perSecond < kTunnelsPerSecondFloor) {
      MissFloor(state, "tunnels per second below 1,000");
    }
  }
}

// The helper process: listens on 127.0.0.3 (its port written to `out`), then, given the relay's
// port on `in`, opens `count` tunnels to itself through the relay and accepts each; writes how many
// came up and holds them until `in` says so or closes.
[[noreturn]] void HoldTunnelsInChild(int in, int out, std::size_t count) {
  const HandleHolder listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  // The port stays zero, so the kernel picks a free one at bind, and getsockname reads it back
  // into the same structure.
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.3", &address.sin_addr);
  socklen_t length = sizeof address;
  // Stays 0 if any of the socket calls fails. It is written to the parent even then, before the
  // child exits with 1.
  int port = 0;
  if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      ::listen(listener.Get(), 4096) == 0 &&
      ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  int relayPort = 0;
  // The order matters: the parent needs this port to build its rig, and only then has a relay port
  // to send back, so the read waits through the rig's start and warm-up.
  if (::write(out, &port, sizeof port) != sizeof port || port == 0 ||
      ::read(in, &relayPort, sizeof relayPort) != sizeof relayPort) {
    ::_exit(1);
  }
  // Must be the same text as the endpoint the parent gives its rig.
  const std::string target = "127.0.0.3:" + std::to_string(port);
  const std::string head = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  std::vector<HandleHolder> held;
  std::size_t up = 0;
  for (std::size_t i = 0; i < count; ++i) {
    HandleHolder client = EDRConnectFrom(EDRClientAddress(i), "127.0.0.1", relayPort);
    // Sized to the exact expected answer, so that the comparison covers the whole of it and any
    // other reply counts as a failed tunnel.
    std::string answer(kTunnelOpenAnswer.size(), '\0');
    if (client.IsEmpty() || !EDRSendAll(client.Get(), head.data(), head.size()) ||
        !EDRReceiveAll(client.Get(), answer.data(), answer.size()) || answer != kTunnelOpenAnswer) {
      continue;
    }
    HandleHolder accepted(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (accepted.IsEmpty()) {
      continue;
    }
    // Both ends have to stay open: closing either would start to take the tunnel down before the
    // parent has measured it.
    held.push_back(std::move(client));
    held.push_back(std::move(accepted));
    ++up;
  }
  char done = 0;
  // Writing the count tells the parent that it may measure. The read then blocks while the tunnels
  // idle; a return of 0, a closed pipe, is a normal end too. _exit skips the exit handlers and
  // stdio buffers copied from the parent at the fork.
  if (::write(out, &up, sizeof up) != sizeof up || ::read(in, &done, 1) < 0) {
    ::_exit(1);
  }
  ::_exit(0);
}

void IdleTunnels(benchmark::State& state) {
  for (auto _ : state) {
    double bestResident = 0;
    double bestDescriptors = 0;
    for (int run = 0; run < 2; ++run) {
      // `down` carries the relay's port and the final byte to the child; `up` carries the child's
      // port and its count back.
      int down[2];
      int up[2];
      if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) {
        MissFloor(state, "no pipe");
        return;
      }
      // Forked before the rig exists, so the child inherits none of this run's relay sockets, and
      // its own ends of the tunnels do not count in the parent's figures.
      const pid_t child = ::fork();
      if (child == 0) {
        HoldTunnelsInChild(down[0], up[1], kIdleTunnels);
      }
      ::close(down[0]);
      ::close(up[1]);
      const HandleHolder toChild(down[1]);
      const HandleHolder fromChild(up[0]);
      int port = 0;
      std::size_t held = 0;
      double resident = 0;
      double descriptors = 0;
      // Blocks until the child listens, since the rig takes the child's address as an argument.
      if (child > 0 && ::read(fromChild.Get(), &port, sizeof port) == sizeof port) {
        EDRTunnelRig rig(4, 20'000, "127.0.0.3:" + std::to_string(port));
        {
          // Opens 64 tunnels and drops them at the end of the scope, so that what the relay
          // allocates on first use is already in the baseline and not charged to the idle tunnels.
          std::vector<HandleHolder> warm;
          for (std::size_t i = 0; i < 64; ++i) {
            warm.push_back(rig.OpenTunnel(i, rig.EchoTarget()));
          }
        }
        // The baseline must not include warm-up tunnels still closing, or their release would hide
        // part of the growth.
        rig.WaitForNoTunnel();
        const std::uint64_t residentBefore = EDRResidentBytes();
        const std::size_t descriptorsBefore = EDROpenDescriptors();
        const int relayPort = rig.Port();
        // Sending the port starts the child's connecting; the read returns once it has tried them
        // all, and it holds them while the lines below measure.
        if (::write(toChild.Get(), &relayPort, sizeof relayPort) == sizeof relayPort &&
            ::read(fromChild.Get(), &held, sizeof held) == sizeof held) {
          // Converted before subtracting, so that shrinking memory gives a negative number rather
          // than an unsigned wrap. Growth of 150 MiB over 5,000 tunnels is 31,457 bytes each,
          // within the bound; 160 MiB is 33,554 and misses.
          resident =
              (static_cast<double>(EDRResidentBytes()) - static_cast<double>(residentBefore)) /
              static_cast<double>(held == 0 ? 1 : held);
          // 10,000 new descriptors over 5,000 tunnels give exactly 2 and pass; a single one more
          // gives 2.0002 and misses.
          descriptors =
              (static_cast<double>(EDROpenDescriptors()) - static_cast<double>(descriptorsBefore)) /
              static_cast<double>(held == 0 ? 1 : held);
        }
        // Releases the child only after both figures are taken; its exit closes its ends of the
        // tunnels, which the wait for no tunnel below relies on.
        const char done = 1;
        if (::write(toChild.Get(), &done, 1) != 1) {
          MissFloor(state, "the helper process went away");
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        rig.WaitForNoTunnel();
      }
      if (held != kIdleTunnels) {
        MissFloor(state, "only " + std::to_string(held) + " idle tunnels came up");
      }
      // The run with the smaller memory growth supplies both figures, so the descriptors are not a
      // minimum of their own.
      if (run == 0 || resident < bestResident) {
        bestResident = resident;
        bestDescriptors = descriptors;
      }
    }
    Print("idle tunnels held", static_cast<double>(kIdleTunnels), "");
    Print("resident growth per idle tunnel", bestResident / 1024, "KiB");
    Print("relay descriptors per idle tunnel", bestDescriptors, "");
    state.counters["rss_per_tunnel"] = bestResident;
    if (bestResident > static_cast<double>(kIdleResidentFloor)) {
      MissFloor(state, "more than 32 KiB resident per idle tunnel");
    }
    if (bestDescriptors > static_cast<double>(kIdleDescriptorFloor)) {
      MissFloor(state, "more than two descriptors of the relay per idle tunnel");
    }
  }
}

// Counts in units of 1,048,576 bytes: 1 GiB in half a second is 2,048.
double MegabytesPerSecond(std::uint64_t bytes, double seconds) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds;
}

// The tunnel's copy against the direct one is a floor of two figures: judged on the median ratio
// of runs in which they take turns at going first, a miss measured again (FloorJudge.h).
void Throughput(benchmark::State& state) {
  for (auto _ : state) {
    FloorCase copies;
    copies.rows.emplace_back("a tunnel's copy against the direct one", 2, kCopyRatioFloor);
    // Stays valid because no row is added after this one.
    FloorRow& rates = copies.rows.front();
    double bestFour = 0;
    // Runs once for the first measurement and once more for each repeat, adding up to kCopyRuns
    // runs each time.
    const auto measure = [&](FloorCase& c) {
      for (int run = 0; run < kCopyRuns && c.failure.empty(); ++run) {
        EDRTunnelRig rig;
        // Reaches the same echo endpoint as the tunnel, so the two copies differ by the relay
        // between them.
        const HandleHolder direct =
            EDRConnectFrom(EDRClientAddress(0), "127.0.0.3", rig.Echo().Port());
        const HandleHolder tunnel = rig.OpenTunnel(0, rig.EchoTarget());
        if (direct.IsEmpty() || tunnel.IsEmpty()) {
          c.failure = "no connection to copy on";
          return;
        }
        double directSeconds = 0;
        double tunnelSeconds = 0;
        // Counts the runs of earlier measurements too, so the turns carry on across repeats: runs
        // 0 and 2 go direct first, and a repeat starting at run 3 goes through the tunnel first.
        if (rates.runs.back().size() % 2 == 0) {
          directSeconds = CopyThrough({direct.Get()}, kCopyBytes);
          tunnelSeconds = CopyThrough({tunnel.Get()}, kCopyBytes);
        } else {
          tunnelSeconds = CopyThrough({tunnel.Get()}, kCopyBytes);
          directSeconds = CopyThrough({direct.Get()}, kCopyBytes);
        }
        std::vector<HandleHolder> four;
        std::vector<int> sockets;
        for (std::size_t i = 0; i < 4; ++i) {
          four.push_back(rig.OpenTunnel(i, rig.EchoTarget()));
          sockets.push_back(four.back().Get());
        }
        const double fourSeconds = CopyThrough(sockets, kCopyBytes / 4);
        // A negative time marks a failed copy. It is caught before a rate is made of it, and the
        // failure ends the whole case without a repeat.
        if (directSeconds < 0 || tunnelSeconds < 0 || fourSeconds < 0) {
          c.failure = "bytes lost or changed on the way";
          return;
        }
        // The judged side goes first: Add puts the tunnel in side 1 and the direct copy in side 0,
        // as the prints below read them.
        rates.Add(MegabytesPerSecond(kCopyBytes, tunnelSeconds),
                  MegabytesPerSecond(kCopyBytes, directSeconds));
        // The best over every run, including first runs that the verdict leaves out after a
        // repeat.
        bestFour = std::max(bestFour, MegabytesPerSecond(kCopyBytes, fourSeconds));
      }
    };
    MeasureUntilJudged(copies, measure, DriverBudget());
    if (!copies.failure.empty()) {
      MissFloor(state, copies.failure);
      return;
    }
    // The median of each run's own ratio, not the quotient of the two medians printed: runs of
    // 600/1,000, 900/1,000 and 700/2,000 give 0.6, while their medians give 0.7.
    const double ratio = rates.Ratio();
    Print("1 GiB each way through one tunnel", rates.MedianOf(1), "MiB/s");
    Print("1 GiB each way direct to the endpoint", rates.MedianOf(0), "MiB/s");
    std::printf("tunnel against direct: median ratio %.2f (%s), floor %.2f\n", ratio,
                rates.repeated ? "the runs of its repeats" : "its runs", kCopyRatioFloor);
    Print("four tunnels at once, 256 MiB each way on each, together", bestFour, "MiB/s");
    state.counters["tunnel_ratio"] = ratio;
    if (!copies.IsMet(rates)) {
      MissFloor(state, "a tunnel copies below 0.6 of the direct copy");
    }
  }
}

void LongHostFloodGets(benchmark::State& state) {
  for (auto _ : state) {
    double best = 0;
    for (int run = 0; run < 2; ++run) {
      EDRTunnelRig rig;
      const EDRFloodResult flood = LongHostFlood(rig, 100, 200'000, 500);
      if (flood.unanswered != 0) {
        MissFloor(state, std::to_string(flood.unanswered) + " GETs unanswered during the flood");
      }
      // Status 0 stands for no answer; any other status is accepted here. One report per run is
      // enough, hence the break.
      for (const int status : flood.floodStatuses) {
        if (status == 0) {
          MissFloor(state, "a long-Host request got no answer");
          break;
        }
      }
      const double p99 = EDRPercentile(flood.getLatencies, 0.99);
      // Lower is better here, so the smaller p99 of the two runs is kept.
      if (run == 0 || p99 < best) {
        best = p99;
      }
    }
    Print("GETs during the long-Host flood, p99", best, "ms");
    state.counters["flood_get_p99_ms"] = best;
    if (best > kFloodGetP99Floor) {
      MissFloor(state, "GETs' p99 above 50 ms during the long-Host flood");
    }
  }
}

}  // namespace

// One iteration each, because the bodies repeat their own runs and choose among them; wall time,
// because much of the work happens outside the benchmark's own thread.
BENCHMARK(TunnelsPerSecond)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(IdleTunnels)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(Throughput)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(LongHostFloodGets)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) { return RunLoadDriver(argc, argv); }

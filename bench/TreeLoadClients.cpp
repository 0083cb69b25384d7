/*
 * Puts a keep-alive HTTP load on a set of relays and tallies what they answer. RunTreeLoadClients
 * first warms the relays up, then starts one thread per client, and these post reports or fetch
 * one download until a common deadline. The threads share the tallies, the accepted report ids and
 * the failure list under one mutex, and the percentiles are worked out after the joins. The Format
 * and Parse pairs carry the plan and the result as whitespace-separated text, so each pair must
 * keep the same field order.
 */
#include "bench/TreeLoadClients.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Shared/Portable/Vantreel/Threads/DescriptorFunctions.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "bench/LoadDriver.h"

namespace {

constexpr long kReceiveSeconds = 30;
// A 500 whose body starts with this text is tallied as a refused report, while a 500 with another
// body is listed as a failure.
const std::string kLocalClientRejected = "Local client rejected because of failure to post";

// Gives two digits per byte with no whitespace, so free text survives being read back with >> as
// one token: "a b" becomes "612062". The unsigned char keeps bytes from 0x80 up from indexing
// below the table.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

// Reads two digits at a time and drops an odd last one. std::stoi throws when a pair does not
// start with a hex digit.
std::string Unhex(const std::string& text) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// A kept connection to one relay that reconnects after an answer that closes it.
class ClientConnection {
 public:
  ClientConnection(std::string from, const TreeLoadRelay& relay)
      : from_(std::move(from)), relay_(relay) {}

  // One exchange; false (with the reason) when no answer came. A request is sent once, never
  // again on a new connection: a report the relay took before the connection ended would then
  // reach the parent twice and look like the relay's fault.
  bool Exchange(const std::string& request, int& status, std::string& body, std::string& failure) {
    // The connection is made by the first exchange, and again by the next one after the socket was
    // given up.
    if (socket_.IsEmpty()) {
      try {
        socket_ = ConnectFrom(from_.c_str(), relay_.port, kReceiveSeconds, relay_.address.c_str());
      } catch (const std::runtime_error&) {
        failure = "cannot connect to " + relay_.name;
        return false;
      }
      // ReadAnswer gets pending_ on each call, so what the old connection left there must not run
      // into the answers of the new one.
      pending_.clear();
    }
    std::string head;
    if (WriteAll(socket_.Get(), request.data(), request.size()) != 0 ||
        !ReadAnswer(socket_.Get(), pending_, head, body)) {
      socket_ = HandleHolder();
      failure = "a connection to " + relay_.name + " ended without an answer";
      return false;
    }
    // In "HTTP/1.1 200 OK" the status starts at offset 9. A head too short to hold one gives 0,
    // which the callers treat as a status other than 200.
    status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
    // This answer still counts. Only the next exchange needs a new connection.
    if (head.find("\r\nConnection: close") != std::string::npos) {
      socket_ = HandleHolder();
    }
    return true;
  }

 private:
  std::string from_;
  // Held by reference: the relay must outlive the connection.
  const TreeLoadRelay& relay_;
  HandleHolder socket_;
  std::string pending_;
};

std::string ClientAddress(int n) { return "127.0.0." + std::to_string(20 + n % 200); }

std::string GetRequest(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: relay\r\n\r\n";
}

std::string PostRequest(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: relay\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Per relay, under the lock.
struct Tally {
  TreeLoadFigures figures;
  // In microseconds, one for each report answered, refused ones included.
  std::vector<double> reportLatencies;
  // In microseconds, of whole and correct downloads only.
  std::vector<double> downloadLatencies;
};

// The warm-up: each relay that takes reports is asked for the download, then every relay is
// asked for it until it answers it whole.
bool WarmUp(const TreeLoadPlan& plan, const std::string& expected, std::string& failure) {
  for (const TreeLoadRelay& relay : plan.relays) {
    if (!relay.takesReports) {
      continue;
    }
    ClientConnection connection(ClientAddress(0), relay);
    int status = 0;
    std::string body;
    // Sent once per relay without a retry: no answer, or one other than 200, ends the warm-up.
    if (!connection.Exchange(PostRequest("/cgi-bin/DownloadRequest", plan.downloadRequestBody),
                             status, body, failure)) {
      return false;
    }
    if (status != 200) {
      failure = relay.name + " answered the DownloadRequest with " + std::to_string(status);
      return false;
    }
  }
  // One deadline for all relays together, counted from the end of the download requests.
  const std::int64_t deadline =
      TreeLoadNow() + static_cast<std::int64_t>(plan.warmSeconds * 1e9);
  for (const TreeLoadRelay& relay : plan.relays) {
    ClientConnection connection(ClientAddress(0), relay);
    int status = 0;
    std::string body;
    for (;;) {
      if (connection.Exchange(GetRequest(plan.downloadPath), status, body, failure) &&
          status == 200) {
        // Wrong bytes under a 200 fail at once, since only a missing answer or another status is
        // worth waiting on.
        if (body != expected) {
          failure = relay.name + " served the download with other bytes";
          return false;
        }
        break;
      }
      // Looked at only after a failed try, so each relay reached is asked at least once, even when
      // an earlier one used up the time.
      if (TreeLoadNow() >= deadline) {
        failure = relay.name + " did not serve the download within the warm-up (last status " +
                  std::to_string(status) + ")";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // A failed try before the good one leaves its text in failure, so the text means something only
  // when false is returned.
  return true;
}

}  // namespace

double TreeLoadPercentile(std::vector<double> values, double part) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         static_cast<std::size_t>(static_cast<double>(values.size()) * part))];
}

// Nanoseconds on the monotonic clock, which setting the wall clock does not move. Its zero point
// is arbitrary, so values compare only within one machine and boot.
std::int64_t TreeLoadNow() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The seed is fixed, so the same size gives the same bytes on every call, and a served download
// can be checked without passing the bytes along.
std::string TreeLoadDownloadBytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (std::size_t i = 0; i < size; i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The last piece may be short: for size 20 the step at 16 copies 4 bytes.
    std::memcpy(bytes.data() + i, &state, std::min<std::size_t>(8, size - i));
  }
  return bytes;
}

// The random state carries on from report to report and must not be 0, from which the shifts never
// get away. The size should cover the id, because the caller cuts the id back out at its space.
std::string TreeLoadReport(const std::string& id, std::size_t bytes, std::uint64_t& random) {
  std::string report = id;
  char line[128];
  for (int row = 0; report.size() < bytes; ++row) {
    random ^= random << 13;
    random ^= random >> 7;
    random ^= random << 17;
    const int length = std::snprintf(
        line, sizeof line, "<Answer property=\"%d\" value=\"%016llx\" time=\"%u\"/>\n",
        row % 40, static_cast<unsigned long long>(random), static_cast<unsigned>(random >> 40));
    report.append(line, static_cast<std::size_t>(length));
  }
  // The rows overshoot, so the last one is cut to give exactly the size asked for.
  report.resize(bytes);
  return report;
}

// The closing space marks where the id ends within a report, as in "r1-0-7 ", so a relay name must
// hold no space.
std::string TreeLoadReportID(const std::string& relay, int client, std::uint64_t n) {
  return relay + "-" + std::to_string(client) + "-" + std::to_string(n) + " ";
}

// Names, addresses and the path are written as they are and must be non-empty and free of
// whitespace. The request body goes as hex.
std::string FormatTreeLoadPlan(const TreeLoadPlan& plan) {
  std::ostringstream out;
  out << plan.relays.size();
  for (const TreeLoadRelay& relay : plan.relays) {
    out << ' ' << relay.name << ' ' << relay.address << ' ' << relay.port << ' '
        << relay.takesReports;
  }
  out << ' ' << plan.downloadPath << ' ' << Hex(plan.downloadRequestBody) << ' '
      << plan.downloadBytes << ' ' << plan.reportBytes << ' ' << plan.reportClientsPerRelay << ' '
      << plan.downloadClientsPerRelay << ' ' << plan.loadSeconds << ' ' << plan.warmSeconds
      << '\n';
  return out.str();
}

TreeLoadPlan ParseTreeLoadPlan(const std::string& text) {
  std::istringstream in(text);
  TreeLoadPlan plan;
  std::size_t count = 0;
  in >> count;
  // Testing the stream as well ends the loop on a short text, whatever count it claims.
  for (std::size_t i = 0; i < count && in; ++i) {
    TreeLoadRelay relay;
    in >> relay.name >> relay.address >> relay.port >> relay.takesReports;
    plan.relays.push_back(relay);
  }
  std::string body;
  in >> plan.downloadPath >> body >> plan.downloadBytes >> plan.reportBytes >>
      plan.reportClientsPerRelay >> plan.downloadClientsPerRelay >> plan.loadSeconds >>
      plan.warmSeconds;
  // A failed stream stays failed, so this one check covers every read above.
  if (!in) {
    throw std::runtime_error("a plan that does not read");
  }
  plan.downloadRequestBody = Unhex(body);
  return plan;
}

// One record per line, its kind first. Ids and failure texts go as hex because they hold spaces.
std::string FormatTreeLoadResult(const TreeLoadResult& result) {
  std::ostringstream out;
  out << "warmed " << result.warmed << ' ' << Hex(result.warmFailure) << '\n';
  out << "window " << result.loadStart << ' ' << result.loadEnd << '\n';
  for (const TreeLoadFigures& f : result.relays) {
    out << "relay " << f.name << ' ' << f.reportsAccepted << ' ' << f.reportsRefused << ' '
        << f.reportP99Microseconds << ' ' << f.downloads << ' ' << f.downloadBytes << ' '
        << f.wrongDownloads << ' ' << f.downloadP99Microseconds << '\n';
  }
  for (const auto& [id, posted] : result.accepted) {
    out << "accepted " << Hex(id) << ' ' << posted << '\n';
  }
  for (const std::string& failure : result.failures) {
    out << "failure " << Hex(failure) << '\n';
  }
  return out.str();
}

// Takes the lines by their kind and passes over kinds it does not know.
TreeLoadResult ParseTreeLoadResult(const std::string& text) {
  TreeLoadResult result;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "warmed") {
      std::string failure;
      in >> result.warmed >> failure;
      result.warmFailure = Unhex(failure);
    } else if (kind == "window") {
      in >> result.loadStart >> result.loadEnd;
    } else if (kind == "relay") {
      TreeLoadFigures f;
      in >> f.name >> f.reportsAccepted >> f.reportsRefused >> f.reportP99Microseconds >>
          f.downloads >> f.downloadBytes >> f.wrongDownloads >> f.downloadP99Microseconds;
      result.relays.push_back(f);
    } else if (kind == "accepted") {
      std::string id;
      std::int64_t posted = 0;
      in >> id >> posted;
      result.accepted.emplace_back(Unhex(id), posted);
    } else if (kind == "failure") {
      std::string failure;
      in >> failure;
      result.failures.push_back(Unhex(failure));
    }
  }
  return result;
}

TreeLoadResult RunTreeLoadClients(const TreeLoadPlan& plan) {
  TreeLoadResult result;
  const std::string expected = TreeLoadDownloadBytes(plan.downloadBytes);
  try {
    result.warmed = WarmUp(plan, expected, result.warmFailure);
  } catch (const std::exception& error) {
    result.warmFailure = error.what();
  }
  if (!result.warmed) {
    return result;
  }

  // Guards the tallies and the accepted and failures lists while the threads run.
  std::mutex lock;
  // Sized before the threads start and not resized after, so their references to the elements stay
  // valid.
  std::vector<Tally> tallies(plan.relays.size());
  std::atomic<bool> running{true};
  std::vector<std::thread> threads;
  // Slot 0 is the warm-up's. Both kinds of client draw from this one count across all relays.
  int address = 1;
  result.loadStart = TreeLoadNow();
  const std::int64_t end = result.loadStart + static_cast<std::int64_t>(plan.loadSeconds * 1e9);
  // Takes the lock itself, so it must not be called with the lock held. The list stops at 20
  // entries.
  const auto fail = [&](const std::string& failure) {
    const std::lock_guard<std::mutex> hold(lock);
    if (result.failures.size() < 20) {
      result.failures.push_back(failure);
    }
  };
  for (std::size_t r = 0; r < plan.relays.size(); ++r) {
    const TreeLoadRelay& relay = plan.relays[r];
    Tally& tally = tallies[r];
    for (int c = 0; relay.takesReports && c < plan.reportClientsPerRelay; ++c) {
      const int slot = address++;
      // The counter and slot are copied because they change or end while the thread runs. The rest
      // is captured by reference and outlives the joins.
      threads.emplace_back([&, c, slot] {
        ClientConnection connection(ClientAddress(slot), relay);
        // The slot alters only the upper half, so each client gets its own sequence and the
        // non-zero lower half keeps the state from being 0.
        std::uint64_t random = 0x2545F4914F6CDD1Du ^ (static_cast<std::uint64_t>(slot) << 32);
        // The deadline is tested between exchanges, so one under way at the end is still finished
        // and counted.
        for (std::uint64_t n = 0; TreeLoadNow() < end; ++n) {
          const std::string report =
              TreeLoadReport(TreeLoadReportID(relay.name, c, n), plan.reportBytes, random);
          const std::int64_t asked = TreeLoadNow();
          int status = 0;
          std::string body;
          std::string failure;
          if (!connection.Exchange(PostRequest("/cgi-bin/qzenterprise/PostResults.exe", report),
                                   status, body, failure)) {
            // A lost connection ends this client for the rest of the load, while the others go on.
            fail(failure);
            return;
          }
          // Taken before the lock, so waiting for other clients is not counted as the relay's
          // time.
          const double latency = static_cast<double>(TreeLoadNow() - asked) / 1e3;
          const std::lock_guard<std::mutex> hold(lock);
          tally.reportLatencies.push_back(latency);
          if (status == 200) {
            ++tally.figures.reportsAccepted;
            // Keeps the id with its closing space, and the time just before the post was sent.
            result.accepted.emplace_back(report.substr(0, report.find(' ') + 1), asked);
          } else if (status == 503 ||
                     (status == 500 && body.starts_with(kLocalClientRejected))) {
            // The relay's buffer is full, or its parent failed: loopback clients count as the
            // relay's own machine, which it tells at once.
            ++tally.figures.reportsRefused;
          } else if (result.failures.size() < 20) {
            // Pushed directly, since fail would lock the mutex this thread already holds.
            result.failures.push_back(relay.name + " answered a report with " +
                                      std::to_string(status) + " " + body.substr(0, 200));
          }
        }
      });
    }
    for (int c = 0; c < plan.downloadClientsPerRelay; ++c) {
      const int slot = address++;
      threads.emplace_back([&, slot] {
        ClientConnection connection(ClientAddress(slot), relay);
        const std::string request = GetRequest(plan.downloadPath);
        while (TreeLoadNow() < end) {
          const std::int64_t asked = TreeLoadNow();
          int status = 0;
          std::string body;
          std::string failure;
          if (!connection.Exchange(request, status, body, failure)) {
            fail(failure);
            return;
          }
          // Compared outside the lock, so that clients do not hold each other up. The latency
          // below includes the comparison.
          const bool whole = status == 200 && body == expected;
          const double latency = static_cast<double>(TreeLoadNow() - asked) / 1e3;
          const std::lock_guard<std::mutex> hold(lock);
          if (whole) {
            ++tally.figures.downloads;
            tally.figures.downloadBytes += body.size();
            tally.downloadLatencies.push_back(latency);
          } else {
            // Any answered download that is not whole lands here, and the client carries on.
            ++tally.figures.wrongDownloads;
          }
        }
      });
    }
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // Read after the joins, so the window includes the exchanges that ran past the deadline.
  result.loadEnd = TreeLoadNow();
  // The threads are done, so the tallies are read without the lock. The figures come out in the
  // plan's relay order.
  for (std::size_t r = 0; r < plan.relays.size(); ++r) {
    TreeLoadFigures figures = tallies[r].figures;
    figures.name = plan.relays[r].name;
    figures.reportP99Microseconds = TreeLoadPercentile(tallies[r].reportLatencies, 0.99);
    figures.downloadP99Microseconds = TreeLoadPercentile(tallies[r].downloadLatencies, 0.99);
    result.relays.push_back(figures);
  }
  return result;
}

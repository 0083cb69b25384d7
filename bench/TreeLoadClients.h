#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The client side of the tree's load driver: a process under an ordinary client's account that
// posts reports to the child relays and fetches one cached download from every relay of the tree,
// from loopback addresses of its own (127.0.0.20 and up), and prints what it saw.

// One relay as the clients reach it.
struct TreeLoadRelay {
  std::string name;     // "P", "C1", "C2"
  std::string address;  // its listening address
  std::uint16_t port = 0;
  bool takesReports = false;  // clients post their reports here
};

// What the clients are asked to do.
struct TreeLoadPlan {
  std::vector<TreeLoadRelay> relays;
  std::string downloadPath;         // "/qzmirror/downloads/sha1/{hex}" on every relay
  std::string downloadRequestBody;  // the DownloadRequest POST that makes a child fetch it
  std::size_t downloadBytes = 0;
  std::size_t reportBytes = 10 * 1024;
  int reportClientsPerRelay = 16;
  int downloadClientsPerRelay = 4;
  double loadSeconds = 10;
  double warmSeconds = 30;  // bound of the warm-up: every relay serves the download
};

// The plan as one line of text and back (what the driver writes to the clients' process).
std::string FormatTreeLoadPlan(const TreeLoadPlan& plan);
TreeLoadPlan ParseTreeLoadPlan(const std::string& text);

// What the clients saw at one relay.
struct TreeLoadFigures {
  std::string name;
  std::uint64_t reportsAccepted = 0;
  // Answered 503 (buffer overloaded, server too busy) or 500 (the relay's parent failed).
  std::uint64_t reportsRefused = 0;
  double reportP99Microseconds = 0;
  std::uint64_t downloads = 0;  // answered 200 with the whole file, byte for byte
  std::uint64_t downloadBytes = 0;
  std::uint64_t wrongDownloads = 0;  // another status, or bytes that differ
  double downloadP99Microseconds = 0;
};

// The whole result: the warm-up, the load window (CLOCK_MONOTONIC nanoseconds, the same clock for
// the driver) and, for every accepted report, its id and when its POST began.
struct TreeLoadResult {
  bool warmed = false;
  std::string warmFailure;
  std::int64_t loadStart = 0;
  std::int64_t loadEnd = 0;
  std::vector<TreeLoadFigures> relays;
  std::vector<std::pair<std::string, std::int64_t>> accepted;
  std::vector<std::string> failures;  // connections that ended, unexpected answers
};

std::string FormatTreeLoadResult(const TreeLoadResult& result);
TreeLoadResult ParseTreeLoadResult(const std::string& text);

// The bytes of the download: deterministic, so both processes know them.
std::string TreeLoadDownloadBytes(std::size_t size);

// A report of `bytes` that begins with the id: lines of property answers with random values,
// which compress about as much as clients' reports do (to a fifth to a quarter).
std::string TreeLoadReport(const std::string& id, std::size_t bytes, std::uint64_t& random);

// The id a report begins with: "{relay}-{client}-{n} ".
std::string TreeLoadReportID(const std::string& relay, int client, std::uint64_t n);

// Runs the plan in this process (already under the clients' account): the warm-up (the
// DownloadRequest POSTed to each relay that takes reports, then GETs of the download at every
// relay until each answers it whole), then the load for the plan's seconds. Never raises.
TreeLoadResult RunTreeLoadClients(const TreeLoadPlan& plan);

// The value below which `part` (0.99) of the values lie; 0 for none.
double TreeLoadPercentile(std::vector<double> values, double part);

// Monotonic nanoseconds.
std::int64_t TreeLoadNow();

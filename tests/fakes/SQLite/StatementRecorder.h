#pragma once
#include <mutex>
#include <string>
#include <vector>

// Records the text of every statement that SQLite starts, on any connection opened while a
// recorder lives, anywhere in the test's process: what a component ran without handing its
// connection out. SQLite's own trace of new connections does the work (sqlite3_auto_extension,
// registered once and left for the rest of the process; with no recorder installed it records
// nothing). One recorder at a time; making a second while one lives raises TestFixtureError.
// Threads: statements are recorded on the connections' threads; Take may run on any thread.
class StatementRecorder {
 public:
  StatementRecorder();
  ~StatementRecorder();
  StatementRecorder(const StatementRecorder&) = delete;
  StatementRecorder& operator=(const StatementRecorder&) = delete;

  // The statements recorded since the last Take, oldest first, and forgets them.
  std::vector<std::string> Take();

 private:
  friend struct StatementRecording;
  void Record(const char* sql);

  std::mutex lock_;
  std::vector<std::string> statements_;
};

#include "tests/fakes/SQLite/StatementRecorder.h"

#include <sqlite3.h>

#include <new>
#include <utility>

#include "tests/fakes/Errors.h"

struct StatementRecording {
  // The recorder installed now, or null; guarded by its lock so that a recorder going away never
  // meets a statement half recorded.
  static std::mutex& Lock() {
    static std::mutex* const lock = new std::mutex;
    return *lock;
  }
  static StatementRecorder*& Installed() {
    static StatementRecorder* installed = nullptr;
    return installed;
  }
  static int Report(unsigned, void*, void*, void* sql) noexcept {
    const std::lock_guard<std::mutex> hold(Lock());
    if (Installed() != nullptr) {
      try {
        Installed()->Record(static_cast<const char*>(sql));
      } catch (const std::bad_alloc&) {
        // Out of memory: that statement is not recorded, and the test's expectation says so.
      }
    }
    return 0;
  }
  static int TraceNewConnection(sqlite3* connection, const char**,
                                const sqlite3_api_routines*) noexcept {
    sqlite3_trace_v2(connection, SQLITE_TRACE_STMT, &Report, nullptr);
    return SQLITE_OK;
  }
};

StatementRecorder::StatementRecorder() {
  const std::lock_guard<std::mutex> hold(StatementRecording::Lock());
  if (StatementRecording::Installed() != nullptr) {
    throw TestFixtureError("a StatementRecorder is already recording");
  }
  // SQLite ignores a second registration of the same entry point.
  const auto entryPoint = reinterpret_cast<void (*)()>(&StatementRecording::TraceNewConnection);
  if (sqlite3_auto_extension(entryPoint) != SQLITE_OK) {
    throw TestFixtureError("sqlite3_auto_extension failed");
  }
  StatementRecording::Installed() = this;
}

StatementRecorder::~StatementRecorder() {
  const std::lock_guard<std::mutex> hold(StatementRecording::Lock());
  StatementRecording::Installed() = nullptr;
}

std::vector<std::string> StatementRecorder::Take() {
  const std::lock_guard<std::mutex> hold(lock_);
  return std::exchange(statements_, {});
}

void StatementRecorder::Record(const char* sql) {
  const std::lock_guard<std::mutex> hold(lock_);
  statements_.emplace_back(sql);
}

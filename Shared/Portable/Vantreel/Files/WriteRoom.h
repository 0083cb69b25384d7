#pragma once
#include <cstdint>

// The room on its volume that a writer takes before each block it writes, so that the writers of
// bytes from outside the relay (a parent's answers, a client's uploads, archives unpacked, copies
// of any of them) stop, all together, before the volume fills. The writers that can carry such
// bytes take a room in their constructors or calls (FileDataSink, FileAppendingDataSink,
// FileReplacingDataSink, the container and archive writers, ExtractArchive, CopyFileChecked), so
// that none can leave it out unnoticed, and so does every database connection that writes
// (SQLite::OpenDatabase); only the writers of the relay's own small state (settings, its own
// databases, logs, and the report forwarder's batches, for which the volume's margin is kept) pass
// Uncounted.
// Threads: the writer's.
class WriteRoom {
 public:
  // The room of a writer of the relay's own state: every block is taken without asking.
  class Uncounted;

  virtual ~WriteRoom() = default;
  // Before `bytes` more are written: returns to let them be written, or raises (the implementer's
  // failure) to refuse them, and the writer fails with it before any of them is written.
  virtual void Take(std::uint64_t bytes) = 0;
};

class WriteRoom::Uncounted final : public WriteRoom {
 public:
  void Take(std::uint64_t) override {}
};

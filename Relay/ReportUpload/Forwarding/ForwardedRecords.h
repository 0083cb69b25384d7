#pragma once
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"

class PostResultsFileLocations;

// The report forwarder's records of files that are to be deleted because what they hold went on,
// so that a relay killed between that step and the last deletion neither loses nor repeats a
// report (PostResultsForwarder.h). A record is one file of the forwarded directory
// (GetForwardedDirectory), whole before the first of its files is deleted and removed once each
// was tried; its content is the names of its files, each ended by a NUL byte. Its name says what
// they are:
//   "packed-<name>": plain reports of the collection directory that the container <name> of the
//     forwarding buffer directory holds; recorded before the container is committed;
//   "sending-batch", "sending-reports": files of the forwarding buffer directory, or plain
//     reports in a batch built in memory, that a post is under way for; recorded before it;
//   "taken-batch", "taken-reports": the same once the parent's answer said it took them: the
//     "sending-" record renamed, so that only the answer's way back is left between the parent
//     taking a batch and the relay knowing it;
//   "repacked-<name>": the containers of the forwarding buffer directory that the container <name>
//     is being repacked into (its reports parted in halves); recorded before the first is
//     committed and removed once <name> is deleted.
// A record is written in the temporary directory, synced, moved into place (over a record of the
// same name that a failed removal left) and its directory synced; marking one taken renames it
// and syncs the directory: at most four syncs per container or batch, none per report.
// FinishRecorded, at the start before intake and the forwarder run, does what a stopped run left
// undone: a "packed-" record deletes its reports when its container is there (committed before
// the stop) and nothing otherwise (they are packed again); a "repacked-" record deletes its
// containers when <name> is still there (whole, it goes as it is) and nothing otherwise (they hold
// all it held); a "taken-" record deletes its files; a "sending-" record deletes nothing (the batch is posted again, and a parent that took it before
// the stop gets it twice). A record that was finished, or cannot be, is removed; other files are
// left alone. No name
// recorded is ever taken again before that: the names of each directory only grow while the relay
// runs, and the start finishes the records before anything new is stored.
// Ownership: borrows the locations, which must outlive it. Threads: the forwarder's, and the
// report forwarding's construction before the forwarder's thread starts (ReportForwarding.h).
class ForwardedRecords {
 public:
  explicit ForwardedRecords(PostResultsFileLocations& locations) noexcept
      : locations_(&locations) {}

  // The record of the reports that `container` is about to hold; its location. Raises the file
  // layer's failures (DiskFullError without room), and then leaves no record.
  FileLocation RecordPacked(const FileLocation& container, const std::vector<FileLocation>& reports);
  // The record of the containers that `container` is about to be repacked into; its location.
  // Failures as RecordPacked.
  FileLocation RecordRepacked(const FileLocation& container, const std::vector<FileLocation>& parts);
  // The record of the files of a batch about to be posted: of the forwarding buffer directory, or
  // (`plainReports`) of the collection directory. Failures as RecordPacked.
  FileLocation RecordSending(const std::vector<FileLocation>& files, bool plainReports);
  // Marks the batch of a RecordSending record taken; the record's new location. Raises the file
  // layer's failures.
  FileLocation MarkTaken(const FileLocation& sending);
  // Deletes the record. Never raises; a failure is logged.
  void Remove(const FileLocation& record) noexcept;
  // Finishes and removes every record, as above. Never raises; each failure is logged.
  void FinishRecorded() noexcept;

 private:
  // Writes the names of `files` as the record `name`.
  FileLocation Write(const std::string& name, const std::vector<FileLocation>& files);
  // Deletes the files that the record names in `directory` (each failure logged), says how many,
  // as `what`, then removes it.
  void Finish(const FileLocation& record, const FileLocation& directory,
              const std::string& what = "files that a stopped run had forwarded");

  PostResultsFileLocations* locations_;
};

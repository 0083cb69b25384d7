#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "Relay/ReportUpload/Buffer/BufferDirectoryUsage.h"
#include "Relay/ReportUpload/Buffer/HeldReports.h"
#include "Relay/ReportUpload/Intake/PostResultsWriter.h"
#include "Shared/Portable/Vantreel/Files/FileCommitter.h"
#include "Shared/Portable/Vantreel/Files/FileReplacingDataSink.h"

// The writer of ordinary (not fast-result) requests: each report becomes one file.
//   A plain report: a new name of the collection directory, written in a temporary file of the
//     temporary directory and moved there at End; when a carbon copy directory is configured, a
//     copy under the same name is written in a temporary file of that directory and moved into
//     place right after the report.
//   A forward-as-is report: a new name of the forwarding buffer directory, no carbon copy.
// End hands each file to the committer (ReportGroupCommitter.h), which syncs it with the files of
// other requests, moves it and syncs the name, so a report whose End returned is on the disk
// with its name; a failing sync of its data or a failing move reaches the caller and leaves neither
// report nor temporary file, a failing sync of its name reaches the caller and leaves the report.
// When the report was published and its carbon copy then fails, the report stays and the
// failure reaches the caller. Every block of a report and of its carbon copy is asked of `room`
// before it is written (the volume's room of the request, VolumeWriteRoom): its refusal drops the
// report being written and reaches the caller. A report abandoned before End (the body ended early,
// a malformed section) leaves nothing: the sinks delete their temporary files at the next
// OpenReport or when the writer goes; reports published before stay. No directory is created here.
// With the request's reservation of the report buffer (BufferDirectoryUsage.h), every report and
// every byte written grows it first (the bytes out of what it holds ahead, then from the free
// room); a growth that does not fit raises BufferDirectoryOverloaded, and the report being written
// is dropped. A report counts as published once its End moved it in (Reservation::Publish, also
// when End fails), so a walk never misses it, and stays the request's until the request keeps it
// (Reservation::HandOver before its answer, or Release as the writer goes) or withdraws it. Carbon
// copies are not counted. A growth refused so, or a request taken back, is refused as a whole, and
// its sender posts the whole body again (a child relay its batch), so WithdrawPublished takes back
// the reports it published before. With `held`, each report is held there (HeldReports.h) from
// before its move until the writer goes, so the forwarder takes none of them while the request may
// still take them back; the writer must go when the request ends, after WithdrawPublished if at
// all.
// Ownership: owns both sinks; borrows the committer, the room, the reservation and `held`, which
// must outlive it. Threads: the request's.
class PostResultsCollectionDirectoryWriter : public PostResultsWriter {
 public:
  PostResultsCollectionDirectoryWriter(FileCommitter& committer, WriteRoom& room,
                                       BufferDirectoryUsage::Reservation* reservation = nullptr,
                                       HeldReports* held = nullptr)
      : report_(committer, room),
        carbonCopy_(committer, room),
        reservation_(reservation),
        held_(held) {}
  // Leaves what it published and did not withdraw to the buffer's own count (Reservation::Release),
  // then releases the reports it held.
  ~PostResultsCollectionDirectoryWriter() override;
  PostResultsCollectionDirectoryWriter(const PostResultsCollectionDirectoryWriter&) = delete;
  PostResultsCollectionDirectoryWriter& operator=(const PostResultsCollectionDirectoryWriter&) =
      delete;

  // Takes the new names (so each call uses up one) and points the outputs at the sinks. The carbon
  // copy directory is read at the first call and kept for the writer's request.
  DataReceiver& OpenReport(PostResultsFileLocations& configuration, bool forwardAsIs) override;
  void Write(const char* begin, const char* end) override;
  // Holds the report (with `held`), publishes it (see above) and notes it among the request's.
  void End() override;
  // Deletes every report this writer published or began to publish, also one whose End failed
  // after its move (carbon copies stay), and takes them off the buffer's counts
  // (Reservation::Withdraw); without `held`, those the forwarder already took are gone already.
  // Never raises.
  void WithdrawPublished() noexcept;

 private:
  FileReplacingDataSink report_;
  FileReplacingDataSink carbonCopy_;
  std::optional<std::optional<FileLocation>> carbonCopyDirectory_;  // once read
  BufferDirectoryUsage::Reservation* reservation_;
  HeldReports* held_;
  // Every report whose publishing began, also one whose commit failed after its move.
  std::vector<FileLocation> published_;
  // The bytes of the report being written.
  std::uint64_t reportBytes_ = 0;
  // Every report held, also one whose publishing failed.
  std::vector<FileLocation> holding_;
};

#include "Relay/ReportUpload/Intake/PostResultsCollectionDirectoryWriter.h"

#include <optional>

#include "Relay/ReportUpload/Intake/Errors.h"
#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"

DataReceiver& PostResultsCollectionDirectoryWriter::OpenReport(
    PostResultsFileLocations& configuration, bool forwardAsIs) {
  if (reservation_ != nullptr && !reservation_->TryGrow(1, 0)) {
    throw BufferDirectoryOverloaded();
  }
  const FileLocation target =
      forwardAsIs ? configuration.NextForwardingLocation() : configuration.NextCollectionLocation();
  if (!carbonCopyDirectory_) {
    carbonCopyDirectory_.emplace(configuration.GetCarbonCopyDirectory());
  }
  const std::optional<FileLocation>& carbonCopyDirectory = *carbonCopyDirectory_;
  DataReceiver* second = &IgnoreDataReceiver::Instance();
  if (!forwardAsIs && carbonCopyDirectory) {
    // The copy's own location as its temporary location: not a directory, so the temporary file
    // lies beside it, in the carbon copy directory.
    const FileLocation copy = carbonCopyDirectory->Child(target.Name());
    carbonCopy_.SetTarget(copy, copy);
    second = &carbonCopy_;
  } else {
    carbonCopy_.SetTarget(FileLocation(), FileLocation());  // drops an abandoned copy's file
  }
  report_.SetTarget(target, configuration.GetTemporaryDirectory());
  Attach(report_, *second);
  reportBytes_ = 0;
  return *this;
}

void PostResultsCollectionDirectoryWriter::Write(const char* begin, const char* end) {
  if (reservation_ != nullptr &&
      !reservation_->TryGrow(0, static_cast<std::uint64_t>(end - begin))) {
    throw BufferDirectoryOverloaded();
  }
  reportBytes_ += static_cast<std::uint64_t>(end - begin);
  PostResultsWriter::Write(begin, end);
}

PostResultsCollectionDirectoryWriter::~PostResultsCollectionDirectoryWriter() {
  // Counted by the buffer before the forwarder may take them.
  if (reservation_ != nullptr) {
    reservation_->Release();
  }
  for (const FileLocation& report : holding_) {
    held_->Release(report);
  }
}

void PostResultsCollectionDirectoryWriter::End() {
  // Noted before the move: a report whose commit fails after its move (a later flush of its
  // volume) is taken back with the others.
  published_.reserve(published_.size() + 1);
  if (held_ != nullptr) {
    holding_.reserve(holding_.size() + 1);  // so that a held report is always released
    held_->Hold(report_.Target());
    holding_.push_back(report_.Target());
  }
  published_.push_back(report_.Target());
  // The buffer's own count takes the report only once it is moved in, however End ends: a walk
  // that began before the move and listed the collection directory without it would otherwise
  // take it off both counts. Between the move and this, the request's hold and a walk may both
  // count it (twice, never never).
  struct Publishing {
    BufferDirectoryUsage::Reservation* reservation;
    const FileLocation& report;
    std::uint64_t bytes;
    ~Publishing() {
      if (reservation != nullptr) {
        reservation->Publish(report, bytes);
      }
    }
  } const publishing{reservation_, published_.back(), reportBytes_};
  PostResultsWriter::End();
}

void PostResultsCollectionDirectoryWriter::WithdrawPublished() noexcept {
  for (const FileLocation& report : published_) {
    RemoveQuietly(report, QuietRemoval::kRetried);
  }
  published_.clear();
  if (reservation_ != nullptr) {
    reservation_->Withdraw();
  }
}

/*
 * Collects each fast result in memory and hands it to the queue as one entry. OpenReport aims the
 * inherited tee at the text and at either a copy file or a receiver that ignores its input; Write
 * then reserves room before passing bytes on, and End queues the text.
 */
#include "Relay/ReportUpload/Intake/PostFastResultsCollectionWriter.h"

#include <optional>
#include <utility>

#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"

PostFastResultsCollectionWriter::PostFastResultsCollectionWriter(
    QueryResultQueue::Reservation& reservation, WriteRoom& room)
    : reservation_(reservation),
      textReceiver_(collected_),
      text_(textReceiver_),
      carbonCopy_(room) {}

DataReceiver& PostFastResultsCollectionWriter::OpenReport(PostResultsFileLocations& configuration,
                                                          bool forwardAsIs) {
  kind_ = forwardAsIs ? 1 : 0;
  reportBytes_ = 0;
  const std::optional<FileLocation> carbonCopyDirectory =
      configuration.GetQueryCarbonCopyDirectory();
  DataReceiver* second = &IgnoreDataReceiver::Instance();
  // The counter gives up a name only when a copy is made.
  if (!forwardAsIs && carbonCopyDirectory) {
    // Its own location as its temporary location: the temporary file lies in that directory.
    const FileLocation copy =
        carbonCopyDirectory->Child(configuration.NextFastCollectionLocation().Name());
    carbonCopy_.SetTarget(copy, copy);
    second = &carbonCopy_;
  } else {
    carbonCopy_.SetTarget(FileLocation(), FileLocation());  // drops an abandoned copy's file
  }
  Attach(text_, *second);
  return *this;
}

void PostFastResultsCollectionWriter::Write(const char* begin, const char* end) {
  const auto added = static_cast<std::uint64_t>(end - begin);
  // Cover is given the report's whole weight, not the increase: with 100 bytes collected and 50
  // arriving, it gets 150 plus the overhead. If it throws, neither the count nor the outputs have
  // changed.
  reservation_.Cover(reportBytes_ + added + QueryResultEntry::kOverheadBytes);
  reportBytes_ += added;
  DataTee2::Write(begin, end);
}

void PostFastResultsCollectionWriter::End() {
  // If ending either output throws, Append is not reached and the report stays out of the queue.
  DataTee2::End();
  reservation_.Queue().Append(
      QueryResultEntry{kind_, CopiedUString<UTF8>(std::move(collected_))}, reservation_);
}

/*
 * Gathers one report in memory and appends it to the query result queue once it has ended.
 * OpenReport chooses the entry's kind and attaches the outputs that the incoming data is split
 * into, so it must run before the data and End.
 */
#include "Relay/ReportUpload/PostFastResultsCollectionWriter.h"

#include <optional>

#include "Relay/ReportUpload/QueryResultQueue.h"
#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"

PostFastResultsCollectionWriter::PostFastResultsCollectionWriter()
    : textReceiver_(collected_), text_(textReceiver_) {}

DataReceiver& PostFastResultsCollectionWriter::OpenReport(PostResultsFileLocations& configuration,
                                                          bool forwardAsIs) {
  kind_ = forwardAsIs ? 1 : 0;
  const std::optional<FileLocation> carbonCopyDirectory =
      configuration.GetQueryCarbonCopyDirectory();
  DataReceiver* second = &IgnoreDataReceiver::Instance();
  // A report forwarded as is gets no carbon copy, even when a copy directory is configured.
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

void PostFastResultsCollectionWriter::End() {
  // Ending the outputs comes first: if that raises, the report is not queued.
  DataTee2::End();
  QueryResultQueue::Instance().Append(QueryResultEntry{kind_, CopiedUString<UTF8>(collected_)});
}

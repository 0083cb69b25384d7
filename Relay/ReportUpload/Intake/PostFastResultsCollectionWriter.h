#pragma once
#include <cstdint>

#include "Relay/ReportUpload/Intake/PostResultsWriter.h"
#include "Relay/ReportUpload/Buffer/QueryResultQueue.h"
#include "Shared/Portable/Vantreel/Data/TextEncodingDataLabeller.h"
#include "Shared/Portable/Vantreel/Data/UStringReceiver.h"
#include "Shared/Portable/Vantreel/Files/FileReplacingDataSink.h"

// The writer of fast-result requests: each report is collected in memory and, at its End, moved
// into the reservation's queue for the fast results forwarder (QueryResultQueue.h) as kind 1 when
// it is forwarded as is, else kind 0. A plain report also gets a carbon copy when
// QueryCarbonCopyPath is set, under a new name of the fast buffer directory's counter (the fast
// buffer directory itself gets no file); it is published before the report is queued. A report
// abandoned before End is not queued and leaves no copy. Every block of a copy is asked of `room`
// first (the volume's room of the request), whose refusal drops the report.
// Memory: every report is collected within the request's reservation, which each Write grows
// when the report outgrows it (a body that inflates); a Write that cannot grow it raises
// QueryResultQueueFull or QueryResultTooLarge before it keeps the bytes.
// Ownership: owns its sinks and text; borrows the reservation and the room, which must outlive it.
// Threads: the request's.
class PostFastResultsCollectionWriter : public PostResultsWriter {
 public:
  PostFastResultsCollectionWriter(QueryResultQueue::Reservation& reservation, WriteRoom& room);

  DataReceiver& OpenReport(PostResultsFileLocations& configuration, bool forwardAsIs) override;
  void Write(const char* begin, const char* end) override;
  // Ends both outputs, then queues the collected report.
  void End() override;

 private:
  QueryResultQueue::Reservation& reservation_;
  std::uint32_t kind_ = 0;
  std::uint64_t reportBytes_ = 0;  // of the report being collected
  AutoUString<UTF8> collected_;
  UStringReceiver<AutoUString<UTF8>> textReceiver_;
  TextEncodingDataLabeller<UTF8> text_;
  FileReplacingDataSink carbonCopy_;
};

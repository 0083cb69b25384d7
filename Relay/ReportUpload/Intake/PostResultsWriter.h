#pragma once
#include "Relay/ReportUpload/Store/PostResultsFileLocations.h"
#include "Shared/Portable/Vantreel/Data/DataTee2.h"

// The receiver of the reports that decoding finds in one request body (ReportDecoder.h), one after
// the other: OpenReport prepares the writer for the next report and returns the receiver that
// takes its bytes (the writer itself, a tee to its two outputs); decoding then gives it one Begin,
// the bytes and one End, and End publishes the report. A report that fails before its End is not
// published. The forward-as-is flag marks a report the parent must get byte for byte (a compressed
// container, an encrypted report the relay cannot open); a clear flag is a plain report.
// Ownership: one writer per request; it owns what its outputs point at. Threads: the request's.
class PostResultsWriter : public DataTee2 {
 public:
  ~PostResultsWriter() override = default;
  virtual DataReceiver& OpenReport(PostResultsFileLocations& configuration, bool forwardAsIs) = 0;
};

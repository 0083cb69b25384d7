#pragma once
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of the relay's download transfers.

// A "content-range" answer that is not "bytes {first}-{last}/{total}" ending at the last byte, or
// that does not start where the progress file ends: "Received bad content-range header from
// server".
class BadContentRangeHeader : public NonDumpableExceptionPL {
 public:
  BadContentRangeHeader();
};
// An "x-vyd-downloadservice-contentlength" value that is not a decimal number: "Received bad
// content-length header from server".
class BadContentLengthHeader : public NonDumpableExceptionPL {
 public:
  BadContentLengthHeader();
};
// The progress file of a transfer could not be opened: "Unable to open progress file: {failure}".
class RelayDownloadHttpError : public NonDumpableExceptionPL {
 public:
  explicit RelayDownloadHttpError(UText<UTF8> failure);
};

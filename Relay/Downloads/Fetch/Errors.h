#pragma once
#include <cstddef>
#include <cstdint>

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
// An answer's body went on past the most bytes its download may have: the known size (the
// target's, the stored one or the head's), else the bound of a download of unknown size: "Received
// more than {bytes} bytes from server".
class DownloadBodyTooLong : public NonDumpableExceptionPL {
 public:
  explicit DownloadBodyTooLong(std::uint64_t mostBytes);
};
// Writing on would leave the progress file's volume less free space than the margin that report
// intake keeps: "Too little free space left to write {file}".
class DownloadVolumeTooFull : public NonDumpableExceptionPL {
 public:
  explicit DownloadVolumeTooFull(UText<UTF8> file);
};
// The parent's answer to a DownloadRequest named none of the targets asked (an empty list, a
// body that is no list): "the parent at {url} named none of the {count} targets asked".
class ParentNamedNoTarget : public NonDumpableExceptionPL {
 public:
  ParentNamedNoTarget(UText<UTF8> url, std::size_t count);
};

/*
 * Each constructor builds its message and passes it to the shared base, so a catcher can tell
 * failures apart by class.
 */
#include "Relay/Downloads/Fetch/Errors.h"

#include <string>

#include "Shared/Portable/Vantreel/Text/TextBuilding.h"

BadContentRangeHeader::BadContentRangeHeader()
    : NonDumpableExceptionPL(UText<UTF8>("Received bad content-range header from server")) {}

BadContentLengthHeader::BadContentLengthHeader()
    : NonDumpableExceptionPL(UText<UTF8>("Received bad content-length header from server")) {}

// Despite the class name, the message reports a local file failure.
RelayDownloadHttpError::RelayDownloadHttpError(UText<UTF8> failure)
    : NonDumpableExceptionPL(ConcatenateText("Unable to open progress file: ", failure).Text()) {}

// The temporary string lives until the base constructor returns, so the text viewing it stays
// valid during that call.
DownloadBodyTooLong::DownloadBodyTooLong(std::uint64_t mostBytes)
    : NonDumpableExceptionPL(
          UText<UTF8>("Received more than " + std::to_string(mostBytes) + " bytes from server")) {}

DownloadVolumeTooFull::DownloadVolumeTooFull(UText<UTF8> file)
    : NonDumpableExceptionPL(ConcatenateText("Too little free space left to write ", file).Text()) {
}

// The separator is empty, so the pieces carry their own spaces.
ParentNamedNoTarget::ParentNamedNoTarget(UText<UTF8> url, std::size_t count)
    : NonDumpableExceptionPL(
          JoinText({"the parent at ", url, " named none of the ",
                    UText<UTF8>(std::to_string(count)), " targets asked"},
                   "")
              .Text()) {}

#include "Relay/Downloads/Fetch/Errors.h"

#include "Shared/Portable/Vantreel/Text/TextBuilding.h"

BadContentRangeHeader::BadContentRangeHeader()
    : NonDumpableExceptionPL(UText<UTF8>("Received bad content-range header from server")) {}

BadContentLengthHeader::BadContentLengthHeader()
    : NonDumpableExceptionPL(UText<UTF8>("Received bad content-length header from server")) {}

RelayDownloadHttpError::RelayDownloadHttpError(UText<UTF8> failure)
    : NonDumpableExceptionPL(ConcatenateText("Unable to open progress file: ", failure).Text()) {}

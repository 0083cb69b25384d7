#pragma once
#include <cstdint>

#include "Relay/Downloads/Targets/DownloadStateRecord.h"
#include "Relay/Downloads/Targets/DownloadStateStatus.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class XMLWriter;

// The names and numbers that the status pages and the download report write as element texts.
// Each writer writes through XMLWriter::WriteText into the open element.

// "DownloadWhitelistFailure", "RemovedFromCache", "Generic" (static texts); any other kind is a
// requirement failure ("false").
UText<UTF8> DownloadErrorName(DownloadError kind);
void WriteDownloadError(XMLWriter& writer, DownloadError kind);
// DownloadStateStatusName's text; InvalidDownloadStateStatus outside 0 to 6.
void WriteDownloadStateStatus(XMLWriter& writer, DownloadStateStatus status);
// The number in decimal.
void WriteDownloadNumber(XMLWriter& writer, std::uint32_t number);

/*
 * Turns download error kinds, download states and numbers into text and writes it into the element
 * the caller has opened, leaving the caller to close it.
 */
#include "Relay/Downloads/Status/DownloadStatusWriters.h"

#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"
#include "Shared/Portable/Vantreel/XML/XMLWriter.h"

UText<UTF8> DownloadErrorName(DownloadError kind) {
  switch (kind) {
    case DownloadError::kDownloadWhitelistFailure:
      return "DownloadWhitelistFailure";
    case DownloadError::kRemovedFromCache:
      return "RemovedFromCache";
    case DownloadError::kGeneric:
      return "Generic";
  }
  // Reached when a kind was cast from a number that matches no enumerator, as can happen with a
  // stored error record.
  VYD_REQUIRE(false);
  return UText<UTF8>();
}

void WriteDownloadError(XMLWriter& writer, DownloadError kind) {
  writer.WriteText(DownloadErrorName(kind));
}

void WriteDownloadStateStatus(XMLWriter& writer, DownloadStateStatus status) {
  writer.WriteText(DownloadStateStatusName(status));
}

void WriteDownloadNumber(XMLWriter& writer, std::uint32_t number) {
  writer.WriteText(FormatDecimal(number).Text());
}

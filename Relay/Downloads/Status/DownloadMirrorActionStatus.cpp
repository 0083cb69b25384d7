/*
 * Gives each overall action state the fixed word that the XML report shows for it, and writes that
 * word into the element the caller has already opened.
 */
#include "Relay/Downloads/Status/DownloadMirrorActionStatus.h"

#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"
#include "Shared/Portable/Vantreel/XML/XMLWriter.h"

UText<UTF8> DownloadMirrorActionStatusName(DownloadMirrorActionStatus status) {
  switch (status) {
    case DownloadMirrorActionStatus::kFailed:
      return "Failed";
    case DownloadMirrorActionStatus::kReady:
      return "Ready";
    case DownloadMirrorActionStatus::kInProgress:
      return "InProgress";
    case DownloadMirrorActionStatus::kPending:
      return "Pending";
  }
  // Only a number cast to the enumeration can get here, since all four enumerators return above.
  VYD_REQUIRE(false);
  return UText<UTF8>();
}

void WriteDownloadMirrorActionStatus(XMLWriter& writer, DownloadMirrorActionStatus status) {
  writer.WriteText(DownloadMirrorActionStatusName(status));
}

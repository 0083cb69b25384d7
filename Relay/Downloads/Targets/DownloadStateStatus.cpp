/*
 * Turns a download state status into its fixed name by using its number as an array index; a
 * number of 7 or more throws before the table is read.
 */
#include "Relay/Downloads/Targets/DownloadStateStatus.h"

#include "Relay/Downloads/Targets/Errors.h"

UText<UTF8> DownloadStateStatusName(DownloadStateStatus status) {
  static constexpr const char* kNames[kDownloadStateStatusCount] = {
      "NEW", "REQUEST_SUBMITTED", "DOWNLOADING", "COMPLETED", "FAILED", "QUEUED", "SUSPENDED"};
  const auto value = static_cast<std::uint32_t>(status);
  if (value >= kDownloadStateStatusCount) {
    throw InvalidDownloadStateStatus();
  }
  return kNames[value];
}

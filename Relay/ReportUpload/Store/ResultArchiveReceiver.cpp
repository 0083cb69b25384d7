/*
 * Drops section content of any declared length by returning the shared ignoring receiver.
 */
#include "Relay/ReportUpload/Store/ResultArchiveReceiver.h"

#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"

DataReceiver& ResultArchiveReceiver::BeginSection(std::uint64_t) {
  return IgnoreDataReceiver::Instance();
}

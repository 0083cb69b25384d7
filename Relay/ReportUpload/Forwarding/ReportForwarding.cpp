#include "Relay/ReportUpload/Forwarding/ReportForwarding.h"

#include <optional>

#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/TreeOperations.h"

namespace {

// The directory of the setting, one level, when it is set.
void CreateIfSet(const std::optional<FileLocation>& directory) {
  if (directory) {
    CreateDirectoryChecked(*directory);
  }
}

}  // namespace

ReportForwarding::ReportForwarding(ReportSettings& options, ReportCertificateSource& masthead,
                                   HTTPRequester& requester, QueryResultQueue& results,
                                   const BodySizeLimit& bodyLimit, const ForwarderBackOff& backOff,
                                   VolumeRoom& room, ReportBufferChanges& changes)
    : configuration_(options, masthead),
      setAside_(configuration_, configuration_, room, changes),
      pace_(backOff),
      forwarder_(configuration_, held_, configuration_, requester, stop_, reportsFailed_, bodyLimit,
                 backOff, pace_, setAside_, room, changes),
      fastForwarder_(configuration_, requester, stop_, fastResultsFailed_, results, bodyLimit,
                     backOff, pace_, setAside_),
      results_(&results) {
  CreateDirectoryChecked(configuration_.GetCollectionDirectory());
  CreateDirectoryChecked(configuration_.GetFastCollectionDirectory());
  const FileLocation temporary = configuration_.GetTemporaryDirectory();
  CreateDirectoryChecked(temporary);
  // No temporary file of an earlier run is anyone's any more.
  DeleteDirectoryContentsIfPresent(temporary);
  CreateIfSet(configuration_.GetCarbonCopyDirectory());
  CreateIfSet(configuration_.GetQueryCarbonCopyDirectory());
  CreateIfSet(configuration_.GetRawCarbonCopyDirectory());
  CreateIfSet(configuration_.GetQueryRawCarbonCopyDirectory());
  CreateDirectoryChecked(configuration_.GetForwardingBufferDirectory());
  CreateDirectoryChecked(configuration_.GetForwardedDirectory());
  // Before anything is stored: no name that a record holds may be taken again first.
  forwarder_.FinishRecorded();
  // Before the fast results forwarder: what a clean stop kept goes first, once.
  KeptFastResults::Restore(results, configuration_.GetFastCollectionDirectory());
  forwarderThread_ = Thread(forwarder_);
  try {
    fastForwarderThread_ = Thread(fastForwarder_);
  } catch (...) {
    // The first forwarder must end before its thread's owner joins it.
    stop_.Set();
    throw;
  }
}

ReportForwarding::~ReportForwarding() {
  stop_.Set();
  fastForwarderThread_.Join();
  fastForwarder_.PutBackHeld();
  forwarderThread_.Join();
  KeptFastResults::Keep(*results_, configuration_.GetFastCollectionDirectory());
}

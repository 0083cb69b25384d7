#pragma once
#include <optional>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"

// Where report intake keeps its files, and the name of the next report file in each directory: the
// face of the post-results configuration that the report writers and decoding use (tests give
// their own). The Next... operations take a new name at every call (ReportCollectionDirectory.h).
// The optional directories are none when their setting is absent or empty.
// Threads: any thread, as the implementation says.
class PostResultsFileLocations {
 public:
  virtual ~PostResultsFileLocations() = default;

  // Where report files are written before they are published (by a rename) into their directory.
  virtual FileLocation GetTemporaryDirectory() = 0;
  // Plain reports waiting to be packed for forwarding.
  virtual FileLocation GetCollectionDirectory() = 0;
  // Fast results waiting to be forwarded.
  virtual FileLocation GetFastCollectionDirectory() = 0;
  // Reports kept byte for byte for the parent, and the packed batches.
  virtual FileLocation GetForwardingBufferDirectory() = 0;
  virtual FileLocation GetDebugDirectory() = 0;
  // The forwarder's records of files to delete once what they hold went on (ForwardedRecords.h).
  virtual FileLocation GetForwardedDirectory() = 0;
  // Copies of plain reports, under the names they have in the collection directory.
  virtual std::optional<FileLocation> GetCarbonCopyDirectory() = 0;
  virtual std::optional<FileLocation> GetQueryCarbonCopyDirectory() = 0;
  // Copies of whole request bodies.
  virtual std::optional<FileLocation> GetRawCarbonCopyDirectory() = 0;
  virtual std::optional<FileLocation> GetQueryRawCarbonCopyDirectory() = 0;

  virtual FileLocation NextCollectionLocation() = 0;
  virtual FileLocation NextFastCollectionLocation() = 0;
  virtual FileLocation NextForwardingLocation() = 0;
  // None while the raw carbon copy setting is empty.
  virtual std::optional<FileLocation> NextRawCarbonCopyLocation() = 0;
  virtual std::optional<FileLocation> NextQueryRawCarbonCopyLocation() = 0;
};

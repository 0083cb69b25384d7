#pragma once
#include "Relay/ReportUpload/Uploads/PostFilePlugIn.h"

// The relay's post-file plug-in: a complete console upload is only moved into place, and a
// complete buffer upload without an upload manager stays in BufferDirectory/Temp (the clean-up
// task removes it once it is older than CleanupHours).
class RelayPostFilePlugIn : public PostFilePlugIn {
 public:
  using PostFilePlugIn::PostFilePlugIn;

 protected:
  void OnConsoleUploadStored(const FileLocation& target, const MappedHashes& hashes,
                             std::uint64_t total, std::int64_t modified) override;
  void OnBufferUploadComplete(const FileLocation& partial, const FileLocation& temporary,
                              const FileLocation& uploads, HTTPPlugInInterface& interface) override;
};

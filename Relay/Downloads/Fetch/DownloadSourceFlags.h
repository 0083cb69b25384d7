#pragma once

// Whether a download may be fetched from the parent relay's mirror, and from its own URL (the
// settings "_VYDGather_Download_CheckParentFlag" and "_VYDGather_Download_CheckInternetFlag" of the
// download settings). Asked anew each time a candidate needs the answer. Threads: the caller's.
class DownloadSourceFlags {
 public:
  virtual ~DownloadSourceFlags() = default;
  virtual bool GetCheckParentFlag() = 0;
  virtual bool GetCheckInternetFlag() = 0;
};

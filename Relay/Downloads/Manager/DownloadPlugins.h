#pragma once
#include "Relay/Downloads/Targets/DownloadRequestTarget.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The download plug-ins as the download manager's round starts and stops them. The relay's
// DownloadPluginManager implements it.
// Ownership: the manager borrows it; it outlives the manager. Threads: the manager's round thread,
// and its Start and Stop while no round runs.
class DownloadPlugins {
 public:
  virtual ~DownloadPlugins() = default;
  // Whether a plug-in serves the URL's scheme.
  virtual bool HasPluginFor(UText<UTF8> url) = 0;
  // The target joins the next batch, written to the file.
  virtual void AddToBatch(const DownloadRequestTarget& target, const FileLocation& file) = 0;
  // Starts the batches collected so far.
  virtual void StartBatch() = 0;
  // Stops every running batch, each of its downloads reported suspended before it returns.
  virtual void StopAll() = 0;
};

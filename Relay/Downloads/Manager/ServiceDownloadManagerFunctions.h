#pragma once
#include <functional>

#include "Relay/Downloads/Targets/DownloadRequestTarget.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The operations of the download plug-in manager and of the importer of older download state
// that the download manager calls, as functions named after the owners' operations. The run
// sequence binds each (a stand-in through BindStandIn until the owner exists); tests bind
// recording fakes. Every function must be set. Threads: called on the manager's round thread, and
// in its Start and Stop while no round runs.
struct ServiceDownloadManagerFunctions {
  // DownloadPluginManager::HasPluginFor: whether a plug-in serves the URL's scheme.
  std::function<bool(UText<UTF8> url)> HasPluginFor;
  // DownloadPluginManager::AddToBatch: the target joins the next batch, written to the file.
  std::function<void(const DownloadRequestTarget& target, const FileLocation& file)> AddToBatch;
  // DownloadPluginManager::StartBatch: starts the batches collected so far.
  std::function<void()> StartBatch;
  // DownloadPluginManager::StopAll: stops every running batch, each of its downloads reported
  // suspended through the manager's result callbacks before it returns.
  std::function<void()> StopAll;
  // FileBasedDownloadStateImporter's step: imports older file-based download state, about a
  // minute at most per call; nothing once the import has finished.
  std::function<void()> ImportFileBasedDownloadState;
};

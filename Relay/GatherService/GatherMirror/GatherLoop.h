#pragma once
#include <memory>

#include "Shared/Portable/Vantreel/Threads/CallableFunction.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/Thread.h"

class DownloadPluginInbox;
class DownloadRound;
class GatherOptionsManager;
class GatherState;
class HTTPRequester;
class SiteMastheadLookup;
class URLToGatherIDMap;
class VolumeRoom;

// The "GatherMain" thread (GatherMain.h): it launches the queued site gathers, installs the inbox's
// archives, runs the download plug-ins' steps and the download manager's rounds, and tests the
// parent's connectivity. Started by the constructor; ended by the stop event or by the destructor,
// which joins it. The destructor ends the loop through an event of its own, so that a run that
// ends by a failure is not taken for a stop request.
// Ownership: borrows everything it is given, which must outlive it. Threads: made and destroyed on
// one thread; the loop runs on its own.
class GatherLoop {
 public:
  // `plugins`, when given, take the plug-in steps of every pass.
  GatherLoop(GatherOptionsManager& options, const Event& stop, URLToGatherIDMap& map,
             GatherState& gatherState, DownloadRound& downloads, HTTPRequester& parentRequester,
             SiteMastheadLookup& mastheads, VolumeRoom& room,
             DownloadPluginInbox* plugins = nullptr);
  ~GatherLoop();
  GatherLoop(const GatherLoop&) = delete;
  GatherLoop& operator=(const GatherLoop&) = delete;

 private:
  Event quit_;
  std::unique_ptr<CallableFunction> body_;
  Thread thread_;
};

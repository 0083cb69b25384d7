/*
 * Runs GatherMain on a thread that lives as long as its GatherLoop object.
 */
#include "Relay/GatherService/GatherMirror/GatherLoop.h"

#include "Relay/GatherService/GatherMirror/GatherMain.h"

// The body captures the arguments by reference, and the thread is the last member, so quit_ exists
// before GatherMain can look at it.
GatherLoop::GatherLoop(GatherOptionsManager& options, const Event& stop, URLToGatherIDMap& map,
                       GatherState& gatherState, DownloadRound& downloads,
                       HTTPRequester& parentRequester, SiteMastheadLookup& mastheads,
                       VolumeRoom& room, DownloadPluginInbox* plugins)
    : body_(
          std::make_unique<CallableFunction>([this, &options, &stop, &map, &gatherState, &downloads,
                                              &parentRequester, &mastheads, &room, plugins] {
            GatherMain(options, stop, quit_, map, gatherState, downloads, parentRequester,
                       mastheads, room, plugins);
          })),
      thread_(*body_) {}

GatherLoop::~GatherLoop() {
  // Without this the join would wait until the stop event is set.
  quit_.Set();
  thread_.Join();
}

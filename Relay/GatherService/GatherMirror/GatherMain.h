#pragma once
#include "Shared/Portable/Vantreel/Files/FileLocation.h"

class DownloadPluginInbox;
class DownloadRound;
class Event;
class GatherOptionsManager;
class GatherState;
class HTTPRequester;
class URLToGatherIDMap;
class VolumeRoom;
class SiteMastheadLookup;

// The body of the "GatherMain" thread: starts the connectivity test on a thread of its own
// (ConnectivityTestThread.h), then passes until the stop event (the relay's, which the gathers
// watch too) or `quit` (its owner's) is set. Each pass, in order: launches the next queued site
// gather (LaunchSiteGather), installs the inbox's archives (InstallInboxArchives), runs the
// download plug-ins' steps (RunDownloadPluginSteps; skipped without a plug-in manager), runs one
// round of the download manager ("Exception in ServiceDownloadManager::DoWork: " and the
// description when it fails), and waits on the stop event "ActiveLoopDelayMilliseconds" while
// downloads are in progress, else "InactiveLoopDelayMilliseconds" (the clock is CurrentClock()).
// A failing step is logged on critical ("Exception launching ProcessSiteGatherRequest thread: ",
// "Exception in archive_* processing loop: " and the description) and the pass goes on; nothing
// ends the thread but the stop event. At the end every running gather is joined and the
// connectivity test ended. Threads: its own and the test's; the options, the gather state, the map
// and the requester guard themselves and outlive it.
void GatherMain(GatherOptionsManager& options, const Event& stop, const Event& quit,
                URLToGatherIDMap& map, GatherState& gatherState, DownloadRound& downloads,
                HTTPRequester& requester, SiteMastheadLookup& lookup, VolumeRoom& room,
                DownloadPluginInbox* plugins = nullptr);

// The download plug-ins' steps of a pass, in this order: MarkDeadPlugins; every "plugin_*" entry of
// the inbox, a file (or link) handed to ProcessInboxMessage and every entry removed afterwards (an
// empty folder too; failures to remove ignored); SweepDeadPlugins. A failure is logged on critical
// ("Exception in MarkDeadPlugins: ", "Failed to process plugin_* file: ", "Exception in plugin_*
// processing loop: ", "Exception in SweepDeadPlugins: " and the description) and the next step
// runs.
void RunDownloadPluginSteps(const FileLocation& inbox, DownloadPluginInbox& plugins);

// Every "archive_*" entry of the inbox: a folder stays; a regular file owned by root or the relay's
// user, opened without following a link, goes to UnpackArchivedSite (under the volume's room) and
// is removed afterwards unless its site was busy (GatherFilesInUse) or the volume had no room for
// it (VolumeMarginReached): then it stays for a later pass. A failure of the unpack is logged on
// critical as "Failed to process archive_* file: {description}" (the room's refusal too). Every
// other entry (a link, as a link; another owner's file; a FIFO) is removed unprocessed with the
// critical line "Refusing inbox file: {path}". Failures to remove are ignored; a failing
// enumeration raises.
void InstallInboxArchives(const FileLocation& inbox, GatherOptionsManager& options,
                          GatherState& gatherState, URLToGatherIDMap& map,
                          SiteMastheadLookup& lookup, VolumeRoom& room);

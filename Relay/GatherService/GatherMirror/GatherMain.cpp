/*
 * Runs the relay's gather work in passes on one thread: launch queued site gathers, install
 * archives from the inbox, handle plug-in messages, run a download round, then wait. Each step
 * catches its own failures and logs them, so one that fails does not keep the later ones from
 * running. The inbox folder is the hand-over point: names starting with "archive_" and "plugin_"
 * are picked up there, and whether an entry is removed or left decides whether a later pass sees
 * it again.
 */
#include "Relay/GatherService/GatherMirror/GatherMain.h"

#include <filesystem>
#include <string>
#include <vector>

#include "Relay/GatherService/GatherMirror/ConnectivityTestThread.h"
#include "Relay/GatherService/Options/GatherOptionsManager.h"
#include "Relay/GatherService/SiteGather/Errors.h"
#include "Relay/GatherService/SiteGather/SiteFileList.h"
#include "Relay/GatherService/SiteGather/SiteGatherThread.h"
#include "Relay/GatherService/SiteGather/UnpackArchivedSite.h"
#include "Relay/Interfaces/DownloadPluginInbox.h"
#include "Relay/Volume/Errors.h"
#include "Relay/Interfaces/DownloadRound.h"
#include "Relay/Downloads/Plugins/DownloadPluginManager.h"
#include "Relay/Downloads/Manager/ServiceDownloadManager.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileLoop.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileOwnership.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/ThreadGroup.h"
#include "Shared/Portable/Vantreel/Threads/ThreadName.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

namespace {

// To be called from within a catch block, since the description is taken from the exception being
// handled.
void LogFailure(const char* text) {
  const std::string line = text + DescribeCurrentException().Text().StdString();
  LogLine(kCriticalChannel, UText<UTF8>(line));
}

}  // namespace

void InstallInboxArchives(const FileLocation& inbox, GatherOptionsManager& options,
                          GatherState& gatherState, URLToGatherIDMap& map,
                          SiteMastheadLookup& lookup, VolumeRoom& room) {
  // The names first: the unpack and the removals change the folder under the enumeration.
  std::vector<CopiedUString<UTF8>> names;
  for (FileLoop loop(inbox, "archive_*"); loop.HasMore(); loop.Next()) {
    names.emplace_back(loop.Current().NameText());
  }
  for (const CopiedUString<UTF8>& name : names) {
    const FileLocation location = inbox.Child(FileName(name.Text()));
    std::error_code error;
    // The link itself is examined and not its target, and with the error code a name that has
    // vanished does not throw. Directories are left where they are.
    if (std::filesystem::symlink_status(location.Text().StdString(), error).type() ==
        std::filesystem::file_type::directory) {
      continue;
    }
    WindowsPlatform::FileReadingPath archive;
    bool owned = false;
    try {
      // The two bad outcomes differ: an exception leaves the entry for the next pass, while false,
      // a file that fails the ownership check, has it logged and removed.
      owned = OpenRelayOwnedFileBelow(archive, inbox, FileName(name.Text()));
    } catch (const std::exception&) {
      LogFailure("Failed to process archive_* file: ");
      continue;
    }
    if (!owned) {
      LogLine(kCriticalChannel,
              UText<UTF8>("Refusing inbox file: " + location.Text().StdString()));
      RemoveQuietly(location);
      continue;
    }
    try {
      UnpackArchivedSite(archive, options, gatherState, map, lookup, room);
    } catch (const GatherFilesInUse&) {
      // The site is being gathered: the archive waits for a later pass.
      continue;
    } catch (const VolumeMarginReached&) {
      // The volume has no room for it now: it waits for a later pass, when room may be freed.
      LogFailure("Failed to process archive_* file: ");
      continue;
    } catch (const std::exception&) {
      // No continue here, unlike above: an archive that failed for another reason is removed as
      // well, so that it does not fail again on every pass.
      LogFailure("Failed to process archive_* file: ");
    }
    // Reached after a successful unpack or a final failure; the file is closed before its name is
    // removed.
    archive.Close();
    RemoveQuietly(location);
  }
}

// Marking, messages and sweeping have a try block each, so a failure in one still lets the next
// run. The sweep comes last, after this pass's messages have been processed.
void RunDownloadPluginSteps(const FileLocation& inbox, DownloadPluginInbox& plugins) {
  try {
    plugins.MarkDeadPlugins();
  } catch (const std::exception&) {
    LogFailure("Exception in MarkDeadPlugins: ");
  }
  try {
    // Names are collected first here too, because the loop below removes entries from the folder
    // being listed.
    std::vector<CopiedUString<UTF8>> names;
    for (FileLoop loop(inbox, "plugin_*"); loop.HasMore(); loop.Next()) {
      names.emplace_back(loop.Current().NameText());
    }
    for (const CopiedUString<UTF8>& name : names) {
      const FileLocation location = inbox.Child(FileName(name.Text()));
      std::error_code error;
      if (std::filesystem::symlink_status(location.Text().StdString(), error).type() !=
          std::filesystem::file_type::directory) {
        try {
          plugins.ProcessInboxMessage(location);
        } catch (const std::exception&) {
          LogFailure("Failed to process plugin_* file: ");
        }
      }
      // Outside the inner try block, so a message is removed even when processing it failed and is
      // not retried. Directories get here without being processed.
      RemoveQuietly(location);
    }
  } catch (const std::exception&) {
    LogFailure("Exception in plugin_* processing loop: ");
  }
  try {
    plugins.SweepDeadPlugins();
  } catch (const std::exception&) {
    LogFailure("Exception in SweepDeadPlugins: ");
  }
}

void GatherMain(GatherOptionsManager& options, const Event& stop, const Event& quit,
                URLToGatherIDMap& map, GatherState& gatherState, DownloadRound& downloads,
                HTTPRequester& requester, SiteMastheadLookup& lookup, VolumeRoom& room,
                DownloadPluginInbox* plugins) {
  NameCurrentThread("GatherMain");
  // Runs beside the loop from here on. Declared before the gathers, it is destroyed after them,
  // and its destructor ends and joins its thread even when the loop was ended by quit.
  const ConnectivityTestThread connectivity(options, requester, stop);
  ThreadGroup gathers;
  // Read once, so a changed inbox setting has no effect on a loop that is already running.
  const FileLocation inbox = options.GetInboxFolder();
  while (!stop.Wait(0) && !quit.Wait(0)) {
    try {
      // Finished gathers are cleared away before a launch, so the group does not grow with every
      // gather of a long run.
      gathers.ReapFinished();
      LaunchSiteGather(gathers, options, stop, gatherState, requester, lookup, room);
    } catch (const std::exception&) {
      LogFailure("Exception launching ProcessSiteGatherRequest thread: ");
    }
    try {
      InstallInboxArchives(inbox, options, gatherState, map, lookup, room);
    } catch (const std::exception&) {
      LogFailure("Exception in archive_* processing loop: ");
    }
    // Null means that no plug-ins are served, and their messages then stay in the inbox.
    if (plugins != nullptr) {
      RunDownloadPluginSteps(inbox, *plugins);
    }
    // 6. The download manager's round.
    try {
      downloads.DoWork();
    } catch (const std::exception&) {
      LogFailure("Exception in ServiceDownloadManager::DoWork: ");
    }
    // 8. Shorter waits while downloads are in progress.
    Time delay = 0;
    // The delay is read anew on each pass, so a changed setting applies from the next wait on.
    try {
      delay = downloads.InProgressCount() > 0 ? options.GetActiveLoopDelay()
                                              : options.GetInactiveLoopDelay();
    } catch (const std::exception&) {
      LogFailure("Exception reading the loop delay: ");
      // Three seconds in microseconds. Left at 0, the delay would make the loop spin for as long
      // as the settings cannot be read.
      delay = 3'000'000;
    }
    // Either event cuts the wait short; the result is not needed because the loop's condition
    // checks both again.
    Event::WaitAny(stop, quit, delay);
  }
  // The gathers work with objects borrowed from the caller, so this function must not return
  // before they have ended.
  gathers.JoinAll();
}

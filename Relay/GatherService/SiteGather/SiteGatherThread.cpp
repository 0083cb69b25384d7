/*
 * Runs one queued site gather on its own thread and turns an exception that ends it into a report
 * to the gather state. LaunchSiteGather hands the request to ProcessSiteGatherRequest, which
 * builds the gather and passes it to RunSiteGather. Both of these send failures through Report, so
 * building and running share one mapping from exception type to outcome. A gather that returns
 * normally is not reported here.
 */
#include "Relay/GatherService/SiteGather/SiteGatherThread.h"

#include <memory>

#include "Relay/GatherService/GatherState/Errors.h"
#include "Relay/GatherService/GatherState/GatherState.h"
#include "Relay/GatherService/SiteGather/Errors.h"
#include "Relay/GatherService/SiteGather/ProcessSiteGather.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Service/RunWithCrashDumpGuard.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Threads/ThreadGroup.h"
#include "Shared/Portable/Vantreel/Threads/ThreadName.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

// Reports the outcome of the exception in flight.
void ReportFailure(const GatherRequest& request, GatherState& gatherState) {
  try {
    // Rethrows the current exception to sort it by type, so this may be called only from inside a
    // catch handler; with no exception in flight the program would terminate.
    throw;
  } catch (const GatherFilesInUse&) {
    gatherState.RetrySiteGather(request.SiteID, request.Expected,
                                "Files in use by some other process.  Will try again later.");
  } catch (const InvalidActionSiteEpoch&) {
    const CopiedUString<UTF8> message = JoinText(
        {UText<UTF8>("Discarding site (id "), FormatDecimal(request.SiteID).Text(),
         UText<UTF8>(") because it has an invalid action site epoch.")},
        "");
    gatherState.FailedSiteGather(request.SiteID, request.Expected, message.Text());
  } catch (const EpochReset&) {
    // The gather state has already reset every site the new epoch concerns.
  } catch (const GatherCancelled&) {
    gatherState.FailedSiteGather(request.SiteID, request.Expected,
                                 "Gather cancelled by stop request.");
  } catch (const GatherFinishedEarly&) {
    // An early finish arrives as an exception but is no failure: the site is reported as already
    // current.
    gatherState.GatheredSameVersion(request.SiteID, request.Expected,
                                    "Already have latest version of site.");
  } catch (...) {
    const CopiedUString<UTF8> message = DescribeCurrentException();
    gatherState.FailedSiteGather(request.SiteID, request.Expected, message.Text());
  }
}

// ReportFailure, whose own failure is logged: the gather thread is a boundary.
void Report(const GatherRequest& request, GatherState& gatherState) noexcept {
  // The report itself can raise, and an exception leaving this noexcept function would end the
  // process.
  try {
    ReportFailure(request, gatherState);
  } catch (...) {
    // The text describes the failure of the report, not the error that ended the gather.
    const CopiedUString<UTF8> text = DescribeCurrentException();
    LogLine(kCriticalChannel,
            ConcatenateText("Unable to report the end of a site gather: ", text.Text()).Text());
  }
}

}  // namespace

void LaunchSiteGather(ThreadGroup& threads, GatherOptionsManager& options, const Event& stop,
                      GatherState& gatherState, HTTPRequester& requester,
                      SiteMastheadLookup& lookup, VolumeRoom& room) {
  std::unique_ptr<GatherRequest> next = gatherState.TakeNextGatherRequest();
  if (next == nullptr) {
    return;
  }
  // Shared ownership keeps the lambda copyable, which a captured unique_ptr would not.
  SharingPtr<GatherRequest> request(next.release());
  // The request is captured by value because the local pointer is gone once this function returns.
  // The rest are references to the caller's own objects, which stay valid after the return.
  threads.RunFunction([request, &options, &stop, &gatherState, &requester, &lookup, &room] {
    ProcessSiteGatherRequest(request, options, stop, gatherState, requester, lookup, room);
  });
}

void ProcessSiteGatherRequest(SharingPtr<GatherRequest> request, GatherOptionsManager& options,
                              const Event& stop, GatherState& gatherState,
                              HTTPRequester& requester, SiteMastheadLookup& lookup,
                              VolumeRoom& room) noexcept {
  // Declared outside the try block so that the gather is still alive for RunSiteGather below.
  std::unique_ptr<ProcessSiteGather> gather;
  try {
    NameCurrentThread("SiteGather");
    if (IsLogEnabled(kDebugChannel)) {
      LogMessage(kDebugChannel) << "Beginning gather of site " << request->URL.Text();
    }
    // Large: on the heap, never on the thread's small stack.
    gather = std::make_unique<ProcessSiteGather>(*request, options, stop, gatherState, requester,
                                                 lookup, room);
  } catch (...) {
    // The gather could not even be built: that too is its outcome.
    Report(*request, gatherState);
    return;
  }
  // Kept out of the try block above: RunSiteGather is noexcept and reports its own failures, so a
  // request is not reported twice.
  RunSiteGather(*gather, *request, gatherState);
}

void RunSiteGather(ProcessSiteGather& gather, const GatherRequest& request,
                   GatherState& gatherState) noexcept {
  try {
    RunWithCrashDumpGuard([&] { gather.GatherSite(); });
  } catch (...) {
    Report(request, gatherState);
  }
}

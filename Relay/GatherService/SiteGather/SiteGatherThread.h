#pragma once
#include "Relay/GatherService/GatherState/GatherRequest.h"
#include "Shared/Portable/Vantreel/Data/SharingPtr.h"

class Event;
class GatherOptionsManager;
class GatherState;
class HTTPRequester;
class ProcessSiteGather;
class ThreadGroup;
class SiteMastheadLookup;
class VolumeRoom;

// The thread of one site gather and the outcome it reports.
// Threads: LaunchSiteGather on the gather service's main loop; the gather on a thread of the
// group. The options, the stop event, the gather state, the requester, the masthead lookup and the
// volume's room are borrowed and must outlive the group's threads (the group joins them).

// Takes the next queued request (GatherState::TakeNextGatherRequest) and starts
// ProcessSiteGatherRequest for it on a new thread of the group; nothing when none is queued. A
// failure to start reaches the caller and the request is dropped.
void LaunchSiteGather(ThreadGroup& threads, GatherOptionsManager& options, const Event& stop,
                      GatherState& gatherState, HTTPRequester& requester,
                      SiteMastheadLookup& lookup, VolumeRoom& room);

// The body of a gather thread: names the thread "SiteGather", logs "Beginning gather of site
// {url}" on debug, builds the ProcessSiteGather (on the heap) and runs it (RunSiteGather).
void ProcessSiteGatherRequest(SharingPtr<GatherRequest> request, GatherOptionsManager& options,
                              const Event& stop, GatherState& gatherState,
                              HTTPRequester& requester, SiteMastheadLookup& lookup,
                              VolumeRoom& room) noexcept;

// Runs ProcessSiteGather::GatherSite inside the crash-dump guard. Every other end than success
// becomes exactly one outcome of the request's site, first match:
//   GatherFilesInUse        RetrySiteGather "Files in use by some other process.  Will try again
//                           later."
//   InvalidActionSiteEpoch  FailedSiteGather "Discarding site (id {id}) because it has an invalid
//                           action site epoch."
//   EpochReset              none (the gather state has dealt with it)
//   GatherCancelled         FailedSiteGather "Gather cancelled by stop request."
//   GatherFinishedEarly     GatheredSameVersion "Already have latest version of site."
//   anything else           FailedSiteGather with the exception's text
// A failure of the outcome itself is logged on critical. Never raises.
void RunSiteGather(ProcessSiteGather& gather, const GatherRequest& request,
                   GatherState& gatherState) noexcept;

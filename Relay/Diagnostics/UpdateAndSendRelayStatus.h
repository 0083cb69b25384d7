#pragma once
#include "Relay/Diagnostics/RelayStatusDocument.h"
#include "Shared/Portable/Vantreel/HTTP/ParentSettingLine.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Threads/MutexGuarded.h"
#include "Shared/Portable/Vantreel/Threads/SaidOnce.h"

class ClientRegistrationList;
class Event;
class GatherState;
class HTTPRequester;
class TaskScheduler;
class URLToGatherIDMap;

// Where the relay status goes: the registration parent (ClientRegisterSettings::ParentRelayURL,
// read at each call) with its path replaced by "/relay-status" and no query or fragment.
CopiedUString<UTF8> RelayStatusURL();

// Whether this relay has a parent to send its status to: the setting "ParentRelayURL" is present,
// not empty, and does not name a loopback host ("localhost", 127.0.0.0/8, ::1) on this relay's own
// port (HTTPServerConfiguration::ReadPortNumber; the URL's port defaults by its scheme). Read at
// each call.
bool HasRelayStatusParent();

// What the task says once, kept from run to run by its caller: that it has no parent
// (ParentSettingLine: once for each value of the setting; "Relay status not sent: no parent relay
// configured" on "debug"), and that its parent refused it as no child relay of its own (once for
// each URL until the parent takes a status).
struct RelayStatusLines {
  RelayStatusLines();
  ParentSettingLine noParent;
  SaidOnce<> refused{1};
};

// One run of the task "UpdateAndSendRelayStatus". Without a parent (HasRelayStatusParent) it says
// `lines.noParent` for the setting's value and leaves the map as it is; with one it lets
// `lines.noParent` forget.
// Otherwise it stores the relay's own site versions (ListGatheredSites) under its own ComputerID
// (OwnComputerID), takes a copy of the map and lets go of the lock, then POSTs the copy's document
// to RelayStatusURL, deflated ("Content-Encoding: deflate", "Content-Type: application/json") with
// the stop event as interruptor and the deadline of ExchangeOptions. After a 200 it removes
// exactly the entries it sent that nobody replaced meanwhile; a status merged during the post
// goes with the next run.
// An entry whose ComputerID cannot be written (2^63 or more) is removed from the map with the
// "critical" line "Relay status entry dropped: ComputerID {id} cannot be written", and the rest is
// sent. Failures: any status but 200 raises UnexpectedHTTPResponse, a failed transfer its error, a
// stop StopRequest; the map then keeps everything, the fresh own entry included.
// A parent relay answers 403 with "x-tarvok-authenticating" to a sender it knows no child relay
// at (IncomingRelayStatusPlugIn.h): this relay's own client has not registered through it, as a
// parent records a registration only once its own parent took it. That refusal is no failed
// exchange (the requester says no line of it and the answer reaches the task): the task says on
// "critical", once for the URL until a status is taken, "Relay status refused by the parent relay
// at {url} (403 Forbidden): it has no registration of a child relay at this relay's address; this
// relay's own client has not registered through it yet (a parent records a registration once
// its own parent took it), and the parent's log names the address it refused", then raises
// UnexpectedHTTPResponse as for any status but 200. Any other 403 is a failed exchange.
// Threads: the scheduler's "PeriodicTasks" thread; the map is shared with the plug-in's requests.
void UpdateAndSendRelayStatus(MutexGuarded<RelayStatusMap>& statuses, HTTPRequester& requester,
                              ClientRegistrationList& registrations, URLToGatherIDMap& siteMap,
                              GatherState& gatherState, RelayStatusLines& lines, const Event& stop);

// Registers the periodic task "UpdateAndSendRelayStatus" (the client setting "_VYDRelay_
// IncomingRelayStatusPlugIn_UpdateAndSendRelayStatus" in minutes, default 5) running
// UpdateAndSendRelayStatus on these objects, which must outlive the scheduler's threads. A failure
// that the parent requester has said (ParentFailureLog::IsSaid) goes on "debug" as "Relay status
// not sent: {text}" rather than to the scheduler's "critical" line, so that a task run back to
// back says its parent's failure once. Called once, before the scheduler starts.
void ScheduleUpdateAndSendRelayStatus(TaskScheduler& scheduler,
                                      MutexGuarded<RelayStatusMap>& statuses,
                                      HTTPRequester& requester,
                                      ClientRegistrationList& registrations,
                                      URLToGatherIDMap& siteMap, GatherState& gatherState);

#pragma once
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class ParentSettingWriter;
class UploadParentSwitch;

// How the relay follows the parent that its own client (the agent on the same machine) chose: the
// parent is a URL text (scheme, host, port) as the client gives it; once the parent accepted the
// client's registration, every parent URL of the relay is rewritten to it. Threads: any thread;
// two switches at once each write their settings, the later one last.

// The client setting "__Relay_Control_Server1" (kind 3, application "Relay", module "Control",
// variable "Server1"): the parent the client is configured with, "" when absent.
CopiedUString<UTF8> ReadRelayControlServer1();

// The parent with its path replaced by `path` (its query and fragment kept). Raises
// UnusableParentURL for a text without a scheme or a host.
CopiedUString<UTF8> BuildParentURL(UText<UTF8> parent, UText<UTF8> path);

// Makes `parent` the relay's parent: writes, as client settings (kind 2), "Dazovevari Ruruvo"
// "ClientRegister" "ParentRelayURL", "VYDRelay" "PostResults" "ParentRelayURL" and "VYDGather"
// "Comm" "ParentRelayURL" (the parent with the paths "/cgi-bin/qzenterprise/clientregister.exe",
// "/cgi-bin/qzenterprise/PostResults.exe" and "/cgi-bin/qzenterprise/VYDGatherMirror.exe") and
// "VYDRelay" "UploadManager" "ParentRelayHost" (the text unchanged), in this order. All URLs are
// built and the old values read before the first write; when a write fails, the settings written
// before it get their old values back (an absent one is removed again) and
// ParentSettingWriteFailed is raised, the upload manager untouched. After all four writes, when
// there is an upload manager (`uploads`; none without one), it is paused (BackgroundWorkerPause,
// 30 s), given the parent through SetParentRelayHost and resumed; the host is set also when the pause
// was not acknowledged. When any of the four values changed, "critical" gets "Parent relay changed
// to " + parent (without the user information of its URL) + " by the local client". The
// ComputerIDs recorded for the parents' certificates stay, each for its own URL
// (ParentComputerIDRecord.h): a switch back to a parent met before accepts only the computer first
// met there. Raises UnusableParentURL before anything is written. The four writes go through `writer` when one is given, else straight to the
// client settings (WriteConfigurationString); putting old values back never goes through it.
void SwitchParentRelay(UText<UTF8> parent, UploadParentSwitch* uploads,
                       ParentSettingWriter* writer = nullptr);

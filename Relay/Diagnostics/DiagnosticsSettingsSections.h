#pragma once
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

class ClientRegisterSettings;
class DownloadSettings;
class GatherOptionsManager;
class HTTPServerConfiguration;
class PostFileOptionsManager;
class PostResultsConfiguration;
class UploadManager;

// The seven collapsible settings sections at the top of the diagnostics page. Each is
//   <div class="settingsection" id="{id}"><div class="settingsectioncontrol"><div
//   class="togglecontrol" onclick="toggle_visibility('{id}')">+ {title}</div></div><div
//   class="settingsectionbody" style="display: none"><ul>{rows}</ul></div></div>
// with one "<li>{label}: {value}</li>" per setting (a second group closes the list and opens a new
// one after "</ul><ul>" and its heading). Values are read when the section is rendered: numbers in
// unsigned decimal (32-bit values widened without sign, so -1 shows as 4294967295), flags as 0 or
// 1, texts HTML-escaped, durations in the setting's own unit with the remainder dropped.
// Every reader's failure passes to the caller. Threads: the request's thread.

// Client settings of "VYDRelay" and "VYDClient": name override, advertisement list,
// authentication, relay selection.
CopiedUString<UTF8> RenderRelayControlSettingsSection();
// The server settings read at start, and WriteMiniDumps read now.
CopiedUString<UTF8> RenderHTTPServerSettingsSection(const HTTPServerConfiguration& configuration);
// The gather and download settings, through the manager's accessors.
CopiedUString<UTF8> RenderGatherSettingsSection(GatherOptionsManager& options,
                                                DownloadSettings& downloads);
// The report buffer limits and the forwarding settings of the configuration.
CopiedUString<UTF8> RenderPostResultsSettingsSection(PostResultsConfiguration& configuration);
// The registration settings, each read from the store by the record.
CopiedUString<UTF8> RenderClientRegisterSettingsSection(const ClientRegisterSettings& settings);
// The upload settings, and the upload manager's chunk size and rate ("not applicable on root
// server" without an upload manager).
CopiedUString<UTF8> RenderUploadManagerSettingsSection(const PostFileOptionsManager& options,
                                                       const UploadManager* manager);
// The client settings of "VYDRelay" "Query".
CopiedUString<UTF8> RenderQuerySettingsSection();

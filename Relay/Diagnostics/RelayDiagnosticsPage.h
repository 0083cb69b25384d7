#pragma once
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

class BufferDirectoryUsage;
class DownloadSettings;
class GatherOptionsManager;
class ReportSettings;
class HTTPServerConfiguration;
class PostFileOptionsManager;
class PostResultsConfiguration;
class QueryResultQueue;
class QueryStore;
class URLToGatherIDMap;
class UploadManager;

// The diagnostics page: the title with the program's version, the seven settings sections
// (DiagnosticsSettingsSections.h), the fill of the report buffer as intake counts it (the
// forwarding buffer directory's tree and the plain reports of the collection directory,
// BufferDirectoryUsage::IsReportBufferOverLimit) and of the two fast-query queues, and the forms that drive the gather, registration and download plug-ins.
// It links "../../Diagnostics/RelayDiagnostics.css" and ".js" (RelayDiagnosticsPlugIn writes
// them). Everything is read afresh for each page: a new ClientRegisterSettings record and the
// display form of PostResultsConfiguration (no name scans, no keys or certificate loaded).
// Buffer percentages are of the limits taken as unsigned 32-bit numbers; query limits are the MB
// settings times 1,048,576 in 64 bits. A limit of 0 shows "+infinity" (or "NaN" with nothing
// used). Site URLs and setting texts are HTML-escaped.
// Any failure of a reader leaves the function. Threads: the request's thread; the usage record and
// the site map guard themselves.
CopiedUString<UTF8> RenderRelayDiagnosticsPage(GatherOptionsManager& gatherOptions,
                                               DownloadSettings& downloadSettings,
                                               ReportSettings& reportSettings,
                                               const PostFileOptionsManager& postFileOptions,
                                               const HTTPServerConfiguration& serverSettings,
                                               URLToGatherIDMap& siteMap,
                                               BufferDirectoryUsage& reportBufferUsage,
                                               const UploadManager* uploadManager,
                                               QueryStore& queries, QueryResultQueue& results);

// The page's sections on their own, each returning its text.
CopiedUString<UTF8> RenderTitleSection();
CopiedUString<UTF8> RenderStatusInformationSection(PostResultsConfiguration& configuration,
                                                   BufferDirectoryUsage& reportBufferUsage,
                                                   QueryStore& queries, QueryResultQueue& results);
CopiedUString<UTF8> RenderSiteGatheringSection(URLToGatherIDMap& siteMap);
CopiedUString<UTF8> RenderClientRegisterSection();
CopiedUString<UTF8> RenderDownloadSection();

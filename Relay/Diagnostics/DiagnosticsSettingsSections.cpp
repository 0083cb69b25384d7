/*
 * Renders the settings part of the diagnostics page as HTML text, with one function for each
 * section. A render function fills a local Rows through a chain of calls that append text and
 * return the same object, so the order of the calls is the order on the page. It then passes the
 * rows to Section, which sets them into the shared frame. The values come from the objects the
 * caller hands in, from settings looked up by name, or from both. The functions share no changing
 * state, so no section depends on another having been rendered first.
 */
#include "Relay/Diagnostics/DiagnosticsSettingsSections.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Relay/Downloads/Settings/DownloadSettings.h"
#include "Relay/GatherService/Options/GatherOptionsManager.h"
#include "Relay/ReportUpload/Uploads/PostFileOptionsManager.h"
#include "Relay/ReportUpload/Store/PostResultsConfiguration.h"
#include "Relay/ReportUpload/Uploads/UploadManager.h"
#include "Shared/Portable/Vantreel/Data/HTMLEscaper.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationNumber.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationString.h"
#include "Shared/Portable/Vantreel/Text/FormatText.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "Shared/Portable/Vantreel/Values/FloatText.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

// The placeholders are filled by position, not by name: Section passes the id twice because it
// stands here twice, as the element's id and as the argument of the script call. Adding or moving
// a placeholder means changing the argument list in Section as well.
constexpr UText<UTF8> kSectionFrame =
    "<div class=\"settingsection\" id=\"{id}\"><div class=\"settingsectioncontrol\"><div "
    "class=\"togglecontrol\" onclick=\"toggle_visibility('{id}')\">+ {title}</div></div><div "
    "class=\"settingsectionbody\" style=\"display: none\"><ul>{rows}</ul></div></div>";
constexpr UText<UTF8> kRow = "<li>{name}: {value}</li>";
// Ends the list that kSectionFrame or an earlier group opened and starts another. The closing tag
// in the frame ends the last one, so the tags stay balanced however many groups a section has.
constexpr UText<UTF8> kNextGroup = "</ul><ul>";
constexpr UText<UTF8> kNoUploadManager = "not applicable on root server";

// The rows of a section, in order.
class Rows {
 public:
  // For values that can hold free text, such as URLs and host names. The value is escaped before
  // it enters the row, so a less-than sign in a setting cannot open a tag. The name is not escaped
  // and has to be free of markup.
  Rows& Text(UText<UTF8> name, UText<UTF8> value) {
    const CopiedUString<UTF8> escaped = HTMLEscape(value);
    return Raw(name, escaped.Text());
  }
  // The parameter is unsigned, so a negative argument wraps to 64 bits: -1 would show as
  // 18446744073709551615. Signed 32-bit settings go through Number32 instead.
  Rows& Number(UText<UTF8> name, std::uint64_t value) {
    return Raw(name, FormatDecimal<std::uint64_t>(value).Text());
  }
  Rows& Number32(UText<UTF8> name, std::int64_t value) {
    // The cast keeps the low 32 bits, and the widening that follows fills up with zeros: -1
    // becomes 4294967295, while 100 stays 100.
    return Number(name, static_cast<std::uint32_t>(value));
  }
  Rows& Flag(UText<UTF8> name, bool value) { return Raw(name, value ? "1" : "0"); }
  // A duration in microseconds shown in the unit.
  Rows& Duration(UText<UTF8> name, std::int64_t microseconds, std::int64_t unit) {
    // Integer division: 90,000,000 microseconds shown in minutes of 60,000,000 give 1, and
    // anything shorter than one unit gives 0. The unit must not be zero. A negative quotient wraps
    // in the cast, as it would in Number.
    return Number(name, static_cast<std::uint64_t>(microseconds / unit));
  }
  // Appends one row with the value exactly as given; the other row methods end here. Nothing is
  // escaped, so callers pass digits, fixed texts or text that has already been escaped.
  Rows& Raw(UText<UTF8> name, UText<UTF8> value) {
    text_.AppendText(FormatText(kRow, name, value).Text());
    return *this;
  }
  // Closes the list and opens the next with its heading.
  Rows& Group(UText<UTF8> heading) {
    // The separator has to come before the heading, or the heading would land at the end of the
    // previous list. Rows added afterwards belong to the new list.
    text_.AppendText(kNextGroup);
    return Verbatim(heading);
  }
  Rows& Verbatim(UText<UTF8> text) {
    // The text itself serves as the format, with no arguments to fill in, so this is meant for
    // fixed headings. It is neither escaped nor wrapped in a list item.
    text_.AppendText(FormatText(FormatArguments<0>(text)).Text());
    return *this;
  }
  UText<UTF8> Result() const noexcept { return text_.Text(); }

 private:
  CopiedUString<UTF8> text_;
};

CopiedUString<UTF8> Section(UText<UTF8> id, UText<UTF8> title, const Rows& rows) {
  // The rows go in as they are because they are finished markup; escaping them here would show the
  // item tags as text. The id and title are not escaped either, so they have to be plain literals,
  // and the id must hold no quotes because it also stands inside a quoted script argument.
  return FormatText(kSectionFrame, id, id, title, rows.Result());
}

std::int32_t ClientNumber(UText<UTF8> application, UText<UTF8> module, UText<UTF8> variable,
                          std::int32_t defaultValue) {
  // The reader object is built for this one call, so no value is cached here between renderings.
  // The result is signed, which is why callers show it with Number32 rather than Number.
  return ConfigurationNumber(kClientSettings, application, module, variable, defaultValue).Value();
}

CopiedUString<UTF8> ClientString(UText<UTF8> application, UText<UTF8> module,
                                 UText<UTF8> variable) {
  // Copies the characters into a string of its own, because the ConfigurationString is a temporary
  // that ends with this statement.
  return CopiedUString<UTF8>(
      ConfigurationString(kClientSettings, application, module, variable, "").Value());
}

}  // namespace

CopiedUString<UTF8> RenderRelayControlSettingsSection() {
  Rows rows;
  // The strings returned by ClientString are temporaries that live until the end of the whole
  // chained statement, so the texts taken from them stay valid while their rows are appended.
  // Keeping such a text in a variable without its string would break that.
  rows.Text("_VYDClient_Relay_NameOverride",
            ClientString("VYDClient", "Relay", "NameOverride").Text())
      .Text("_VYDRelay_Register_Affiliation_AdvertisementList",
            ClientString("VYDRelay", "Register", "Affiliation_AdvertisementList").Text())
      .Number32("_VYDRelay_Comm_Authenticating", ClientNumber("VYDRelay", "Comm", "Authenticating", 0))
      .Number32("_VYDRelay_Selection_AutoSelectableRelay",
                ClientNumber("VYDRelay", "Selection", "AutoSelectableRelay", 1))
      .Number32("_VYDRelay_Selection_RelayPriority",
                ClientNumber("VYDRelay", "Selection", "RelayPriority", 0))
      .Number32("_VYDRelay_Selection_RelayWeight",
                ClientNumber("VYDRelay", "Selection", "RelayWeight", 100));
  return Section("RelayControlSettingsSection", "Relay Control Settings", rows);
}

CopiedUString<UTF8> RenderHTTPServerSettingsSection(const HTTPServerConfiguration& c) {
  Rows rows;
  // DynamicThrottlePercentage is held as a fraction and multiplied by 100 for display, so 0.25 is
  // formatted as 25. The formatted number can go through Raw, while the host name is free text and
  // needs Text. The timeouts are shown in whole seconds: 1,500,000 microseconds give 1.
  rows.Flag("_VYDRelay_HTTPServer_DynamicThrottleEnabled", c.DynamicThrottleEnabled)
      .Number("_VYDRelay_HTTPServer_DynamicThrottleMaxKBPS", c.DynamicThrottleMaxKBPS)
      .Number("_VYDRelay_HTTPServer_DynamicThrottleMinKBPS", c.DynamicThrottleMinKBPS)
      .Raw("_VYDRelay_HTTPServer_DynamicThrottlePercentage",
           FormatFloat(c.DynamicThrottlePercentage * 100, 1).Text())
      .Text("_VYDRelay_HTTPServer_HostName", c.HostName.Text())
      .Number("_VYDRelay_HTTPServer_HttpLogExpirationDays", c.HttpLogExpirationDays)
      .Number("_VYDRelay_HTTPServer_LogFileSizeLimit", c.LogFileSizeLimit)
      .Number("_VYDRelay_HTTPServer_MaxConnections", c.MaxConnections)
      .Number("_VYDRelay_HTTPServer_MaxRequestLineLength", c.MaxRequestLineLength)
      .Number("_VYDRelay_HTTPServer_PortNumber", c.PortNumber)
      .Duration("_VYDRelay_HTTPServer_ReadTimeOut", c.ReadTimeOut, kMicrosecondsPerSecond)
      .Number("_VYDRelay_HTTPServer_ThrottleKBPS", c.ThrottleKBPS)
      .Flag("_VYDRelay_HTTPServer_UseKeepAlive", c.UseKeepAlive)
      .Flag("_VYDRelay_HTTPServer_UseSSLFlag", c.UseSSLFlag)
      .Flag("_VYDRelay_HTTPServer_RequireTLS12", c.RequireTLS12)
      .Duration("_VYDRelay_HTTPServer_WriteTimeOut", c.WriteTimeOut, kMicrosecondsPerSecond)
      .Number32("_VYDRelay_HTTPServer_WriteMiniDumps",
                ClientNumber("VYDRelay", "HTTPServer", "WriteMiniDumps", 0));
  return Section("HTTPServerSettingsSection", "HTTPServer Settings", rows);
}

CopiedUString<UTF8> RenderGatherSettingsSection(GatherOptionsManager& o, DownloadSettings& d) {
  Rows rows;
  // The first heading goes into the list that the frame has already opened, so it uses Verbatim;
  // Group would leave an empty list before it. Several labels do not name their unit: the
  // connectivity intervals and SiteVersionPollingPeriod are in minutes, InactivityTimeout in
  // seconds. The cache limit is held in bytes and divided down, so 1,572,864 bytes show as 1. The
  // throttle percentage is shown as the accessor gives it, without the scaling used for the HTTP
  // server.
  rows.Verbatim("Dazovevari Ruruvo\\GatherService Settings:")
      .Number("ConnectivityTestResult", o.GetConnectivityTestResult())
      .Text("DownloadMirror URL", o.GetDownloadMirrorURL().Text())
      .Group("VYD Client Settings:")
      .Duration("_VYDGather_ConnectivityTest_SuccessInterval",
                o.GetConnectivitySuccessInterval(), kMicrosecondsPerMinute)
      .Duration("_VYDGather_ConnectivityTest_FailureInterval",
                o.GetConnectivityFailureInterval(), kMicrosecondsPerMinute)
      .Text("_VYDGather_Comm_ParentRelayURL", o.GetParentRelayURL().Text())
      .Flag("_VYDGather_Comm_UseUrlMoniker", d.GetUseUrlMoniker())
      .Flag("_VYDGather_Comm_UseDownloadService", d.GetUseDownloadService())
      .Number("_VYDGather_Download_CacheLimitMB", d.GetCacheLimitBytes() / 1'048'576)
      .Flag("_VYDGather_Download_CheckParentFlag", d.GetCheckParentFlag())
      .Flag("_VYDGather_Download_CheckInternetFlag", d.GetCheckInternetFlag())
      .Number("_VYDGather_Download_DiffCacheLimitMB", o.GetDiffCacheLimitMB())
      .Flag("_VYDGather_Download_DynamicThrottleEnabled", d.GetDynamicThrottleEnabled())
      .Number("_VYDGather_Download_DynamicThrottleMaxBytesPerSecond",
              d.GetDynamicThrottleMaxBytesPerSecond())
      .Number("_VYDGather_Download_DynamicThrottleMinBytesPerSecond",
              d.GetDynamicThrottleMinBytesPerSecond())
      .Number("_VYDGather_Download_DynamicThrottlePercentage", d.GetDynamicThrottlePercentage())
      .Flag("_VYDGather_Download_HasHashIndex", d.HasHashIndex())
      .Flag("_VYDGather_Download_HasUrlIndex", d.HasUrlIndex())
      .Duration("_VYDGather_Download_InactivityTimeout", d.GetInactivityTimeout(),
                kMicrosecondsPerSecond)
      .Number("_VYDGather_Download_LimitBytesPerSecond", d.GetLimitBytesPerSecond())
      .Number("_VYDGather_Download_MaxDownloadJobs", d.GetMaxDownloadJobs())
      .Number("_VYDGather_Download_NumVersionsToServe", o.GetNumVersionsToServe())
      .Number("_VYDGather_Download_RetryLimit", d.GetRetryLimit())
      .Duration("_VYDGather_Download_RetryMinutes", d.GetRetryInterval(), kMicrosecondsPerMinute)
      .Text("_VYDGather_Download_ThrottleGroup", d.GetThrottleGroup().Text())
      .Number("_VYDGather_Indexer_WaitTime", d.GetIndexerWaitTime())
      .Duration("_VYDGather_Mirror_ActiveLoopDelayMilliseconds", o.GetActiveLoopDelay(),
                kMicrosecondsPerMillisecond)
      .Duration("_VYDGather_Mirror_InactiveLoopDelayMilliseconds", o.GetInactiveLoopDelay(),
                kMicrosecondsPerMillisecond)
      .Duration("_VYDGather_Mirror_PreGatherThresholdMinutes", o.GetPreGatherThreshold(),
                kMicrosecondsPerMinute)
      .Duration("_VYDGather_Mirror_SiteVersionPollingPeriod", o.GetSiteVersionPollingPeriod(),
                kMicrosecondsPerMinute)
      .Flag("_VYDGather_Log_GatherFailedAsError", o.GetLogGatherFailedAsError())
      .Number("_VYDRelay_GatherMirror_ResolveVersionConflicts", o.GetResolveVersionConflicts())
      .Duration("_VYDRelay_GatherMirror_UpstreamCheckPeriodMinutes", o.GetUpstreamCheckPeriod(),
                kMicrosecondsPerMinute);
  return Section("GatherSettingsSection", "Gather Settings", rows);
}

CopiedUString<UTF8> RenderPostResultsSettingsSection(PostResultsConfiguration& c) {
  Rows rows;
  // TimeoutSeconds and PostTimeoutSeconds are two different settings, the request timeout and the
  // post timeout, and must not be swapped. ResultTimeLimit is in seconds too, though its label
  // does not say so.
  rows.Verbatim("Dazovevari Ruruvo\\PostResults Settings:")
      .Number("BufferDirectoryMaxCount", c.GetBufferDirectoryMaxCount())
      .Number("BufferDirectoryMaxSize", c.GetBufferDirectoryMaxSize())
      .Duration("TimeoutSeconds", c.GetRequestTimeout(), kMicrosecondsPerSecond)
      .Group("VYD Client Settings:")
      .Duration("_VYDRelay_PostResults_ResultTimeLimit", c.GetResultTimeLimit(),
                kMicrosecondsPerSecond)
      .Number("_VYDRelay_PostResults_ResultSizeLimit", c.GetResultSizeLimit())
      .Number("_VYDRelay_PostResults_QueryResultSizeLimit", c.GetQueryResultSizeLimit())
      .Duration("_VYDRelay_PostResults_PostTimeoutSeconds", c.GetPostTimeout(),
                kMicrosecondsPerSecond)
      .Text("_VYDRelay_PostResults_ParentRelayURL", c.GetParentRelayURL().Text());
  return Section("PostResultsSettingsSection", "Post Results Settings", rows);
}

CopiedUString<UTF8> RenderClientRegisterSettingsSection(const ClientRegisterSettings& s) {
  // Reads a setting by its short name, for the rows that do not use an accessor of the settings
  // object. The braces allow widening but refuse a signed result at compile time, so these values
  // need no Number32.
  const auto number = [](UText<UTF8> variable, std::uint32_t defaultValue) {
    return std::uint64_t{ReadClientRegisterNumber(variable, defaultValue)};
  };
  Rows rows;
  // BatchDelay is shown in milliseconds and the expiration period in minutes, so the same stored
  // duration would give different numbers in these two rows: 60,000,000 microseconds are 60000 in
  // the first and 1 in the second.
  rows.Number("_Dazovevari Ruruvo_ClientRegister_BatchCount", number("BatchCount", 100))
      .Duration("_Dazovevari Ruruvo_ClientRegister_BatchDelay", s.BatchDelay(),
                kMicrosecondsPerMillisecond)
      .Duration("_Dazovevari Ruruvo_ClientRegister_ClientRegistrationExpirationPeriod",
                s.ClientRegistrationExpirationPeriod(), kMicrosecondsPerMinute)
      .Flag("_Dazovevari Ruruvo_ClientRegister_DisableChildUDPMessages",
            s.DisableChildUDPMessages())
      .Number("_Dazovevari Ruruvo_ClientRegister_MaxChildCount", number("MaxChildCount", 0))
      .Number("_Dazovevari Ruruvo_ClientRegister_MaxChildRelayCount",
              number("MaxChildRelayCount", 0))
      .Number("_Dazovevari Ruruvo_ClientRegister_MinHopEstimateLimit",
              number("MinHopEstimateLimit", 0))
      .Number("_Dazovevari Ruruvo_ClientRegister_MaxHopEstimateLimit",
              number("MaxHopEstimateLimit", 0))
      .Number("_Dazovevari Ruruvo_ClientRegister_MaxRelayPathLength",
              number("MaxRelayPathLength", 32))
      .Text("_Dazovevari Ruruvo_ClientRegister_ParentRelayURL", s.ParentRelayURL().Text())
      .Number("_Dazovevari Ruruvo_ClientRegister_PingRepetitionCount",
              number("PingRepetitionCount", 1))
      .Number("_Dazovevari Ruruvo_ClientRegister_PingRequestPort", s.PingRequestPort())
      .Number("_Dazovevari Ruruvo_ClientRegister_UDPMessagePort", s.UDPMessagePort());
  return Section("ClientRegisterSettingsSection", "Client Register Settings", rows);
}

CopiedUString<UTF8> RenderUploadManagerSettingsSection(const PostFileOptionsManager& o,
                                                       const UploadManager* manager) {
  Rows rows;
  // The shift by 10 divides the rate by 1024 and drops the remainder: 2048 bytes per second show
  // as 2, 1500 as 1 and anything below 1024 as 0.
  rows.Number("_VYDRelay_PostFile_ChunkSize", o.ChunkSize())
      .Number("_VYDRelay_PostFile_ComputerFolderCount", o.ComputerFolderCount())
      .Number("_VYDRelay_PostFile_ThrottleKBPS", o.ThrottleBytesPerSecond() >> 10)
      .Duration("_VYDRelay_PostFile_TimeoutSeconds", o.RequestTimeout(), kMicrosecondsPerSecond)
      .Number("_VYDRelay_UploadManager_BufferDirectoryMaxCount", o.BufferDirectoryMaxCount())
      .Number("_VYDRelay_UploadManager_BufferDirectoryMaxSize", o.BufferDirectoryMaxSize())
      .Number("_VYDRelay_UploadManager_CompressedFileMaxSize", o.CompressedFileMaxSize());
  // The manager may be null. Both branches write the same two labels in the same order, so the
  // section keeps its rows either way and just the values change to the fixed text.
  if (manager != nullptr) {
    rows.Number("_VYDRelay_UploadManager_ChunkSize", manager->ChunkSize());
    rows.Number("_VYDRelay_UploadManager_ThrottleKBPS", manager->ThrottleKBPS());
  } else {
    rows.Raw("_VYDRelay_UploadManager_ChunkSize", kNoUploadManager);
    rows.Raw("_VYDRelay_UploadManager_ThrottleKBPS", kNoUploadManager);
  }
  return Section("UploadManagerSettingsSection", "Upload Manager Settings", rows);
}

CopiedUString<UTF8> RenderQuerySettingsSection() {
  Rows rows;
  // Each setting is named twice, once joined in the label and once in parts for the lookup.
  // Nothing ties the two together, so a rename has to change both, or the row would show the value
  // of another setting.
  rows.Number32("_VYDRelay_Query_MinTime", ClientNumber("VYDRelay", "Query", "MinTime", 60))
      .Number32("_VYDRelay_Query_MemoryLimit", ClientNumber("VYDRelay", "Query", "MemoryLimit", 100))
      .Number32("_VYDRelay_Query_ResultsMemoryLimit",
                ClientNumber("VYDRelay", "Query", "ResultsMemoryLimit", 100))
      .Number32("_VYDRelay_Query_RemovalTask", ClientNumber("VYDRelay", "Query", "RemovalTask", 10));
  return Section("QuerySettingsSection", "Query Settings", rows);
}

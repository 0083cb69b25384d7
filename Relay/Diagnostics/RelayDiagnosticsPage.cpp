/*
 * Builds the relay's diagnostics page as one HTML text. The constant templates hold the markup
 * with named places in braces, and the Render functions fill them through FormatText, whose
 * arguments go by position, so their order has to follow the order of the places.
 * RenderRelayDiagnosticsPage makes the section texts first, its own and those of the settings
 * sections, and puts them into the page frame last. The functions keep nothing between calls: they
 * ask for settings, counts and site URLs while the page is being built.
 */
#include "Relay/Diagnostics/RelayDiagnosticsPage.h"

#include <cstdint>

#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Relay/Diagnostics/DiagnosticsSettingsSections.h"
#include "Relay/SiteNames/URLToGatherIDMap.h"
#include "Relay/ReportUpload/Buffer/BufferDirectoryUsage.h"
#include "Relay/ReportUpload/FastQuery/QueryStore.h"
#include "Relay/ReportUpload/Store/PostResultsConfiguration.h"
#include "Relay/ReportUpload/Buffer/QueryResultQueue.h"
#include "Shared/Portable/Vantreel/Data/HTMLEscaper.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationNumber.h"
#include "Shared/Portable/Vantreel/Text/FormatText.h"
#include "Shared/Portable/Vantreel/Text/Units.h"
#include "Shared/Portable/Vantreel/Values/FloatText.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"
#include "Shared/Portable/Vantreel/Values/ProductVersion.h"

namespace {

// The frame takes thirteen texts. The address cgi-bin/qzenterprise/RelayDiagnostics.exe lies two
// folders deep, so "../../" leads to the server root and from there into the Diagnostics folder;
// at a one-segment address such as /rd the surplus steps stop at the root. The templates here load
// no other script, so the functions named in their onClick attributes have to be defined in
// RelayDiagnostics.js under the same names.
constexpr UText<UTF8> kPage =
    "<HTML><HEAD><TITLE>Relay Diagnostics</TITLE><LINK rel=\"stylesheet\" type=\"text/css\" "
    "href=\"../../Diagnostics/RelayDiagnostics.css\" /><SCRIPT type=\"text/javascript\" "
    "src=\"../../Diagnostics/RelayDiagnostics.js\"></SCRIPT></HEAD><BODY>{titlesection}"
    "{relaycontrolsettingssection}{httpserversettingssection}{gathersettingssection}"
    "{postresultssettingsection}{clientregistersettingssection}{uploadmanagersettingssection}"
    "{querychannelsettingssection}<hr>{statusinformationsection}{usersection}{gathersection}"
    "{clientregistersection}{downloadsection}</BODY></HTML>";

constexpr UText<UTF8> kTitle =
    "<div class=\"titletext\">{relayorserver} Diagnostics</div><div class=\"versioninfo\">"
    "(Version: {version})</div>";

// Eleven places: percentage, used and limit for bytes, the same three for files, then five blocks
// that follow one another with no markup between them. Each of the five needs a text, an empty one
// where there is nothing to show, or the later ones would land in the wrong place. The percent
// signs stand in the template, so the numbers are passed bare.
constexpr UText<UTF8> kStatus =
    "<div class=\"sectiontitle\">Relay Status Information</div><br><div class=\"formline\"><div "
    "class=\"formlabel\">Zolver File Size Limit:</div><div class=\"forminput\">{percentfullbytes}% "
    "( {totalbytes} / {maxbytes} Bytes )</div></div><div class=\"formline\"><div "
    "class=\"formlabel\">Zolver File Count Limit:</div><div class=\"forminput\">{percentfullfiles}% "
    "( {totalcount} / {maxcount} Files )</div></div>{zolverFastQueueInformation}"
    "{zolverQueueWarning}{zolverFastQueueWarning}{querySharedInformation}{queryRelayInformation}"
    "<br><BUTTON onClick=\"queryChannelEmptyQueues()\">Empty Query Queues</BUTTON><br><br><hr>";

// The minutes come before the percentage here, so FillBlock, which puts the percentage first,
// cannot fill this block; RenderStatusInformationSection passes the four values itself.
constexpr UText<UTF8> kQueryBlock =
    "<div class=\"formline\"><div class=\"formlabel\">Timeout for queries in queue:</div><div "
    "class=\"forminput\">{minimumTimeMinutes} minutes</div></div><div class=\"formline\"><div "
    "class=\"formlabel\">Size of queries in queue:</div><div class=\"forminput\">"
    "{percentfullbytes}% ( {totalbytes} / {maxbytes} Bytes )</div></div>";

// The three places stand in FillBlock's order: percentage, bytes used, limit.
constexpr UText<UTF8> kResultsBlock =
    "<div class=\"formline\"><div class=\"formlabel\">Size of results queue:</div><div "
    "class=\"forminput\">{percentfullbytes}% ( {totalbytes} / {maxbytes} Bytes )</div></div>";

// Shown when IsReportBufferOverLimit says so, not when a displayed percentage reaches 100; the
// page makes no comparison with the limits of its own.
constexpr UText<UTF8> kOverloadedWarning =
    "<div class=\"warning\">Warning! The Zolver buffer directory is overloaded and new posts will "
    "not be accepted.</div>";

// The one place, {urls}, takes the option elements. The forms use GET, so the browser sends the
// fields as a query string. Version and UseCRC start disabled, and a browser leaves disabled
// fields out of what it sends; of the five request types only Gather Specified Version calls
// enableCRCandRequest, the other four call disableCRCandRequest. A new request type needs one of
// the two calls as well, or the fields keep the state of the type chosen before it.
constexpr UText<UTF8> kSiteGathering =
    "<div class=\"sectiontitle\">Site Gathering Information</div><br>"
    "<a href=\"../../cgi-bin/qzenterprise/VYDGatherMirrorNew.exe\">Gather Status Page</a><br><br>"
    "<FORM action=\"../../cgi-bin/qzenterprise/VYDGatherMirrorNew.exe/-gatherall\" "
    "method=\"get\"><INPUT TYPE=\"submit\" VALUE=\"Gather All Sites\"></FORM>"
    "<div class=\"formtitle\">Plomet Site Requests<br></div><br>"
    "<FORM action=\"../../cgi-bin/qzenterprise/VYDGatherMirrorNew.exe\" method=\"get\">"
    "<div class=\"formline\"><div class=\"formlabel\">Request Type:</div><div class=\"forminput\">"
    "<INPUT TYPE=\"RADIO\" NAME=\"Body\" VALUE=\"SiteContents\" "
    "onclick=\"disableCRCandRequest(form)\">Site Contents<br>"
    "<INPUT TYPE=\"RADIO\" NAME=\"Body\" VALUE=\"GetCurrentVersion\" "
    "onclick=\"disableCRCandRequest(form)\">Get Current Version<br>"
    "<INPUT TYPE=\"RADIO\" NAME=\"Body\" VALUE=\"GetParentsVersion\" "
    "onclick=\"disableCRCandRequest(form)\">Get Parents Version<br>"
    "<INPUT TYPE=\"RADIO\" NAME=\"Body\" VALUE=\"GatherLatestVersion\" "
    "onclick=\"disableCRCandRequest(form)\">Gather Latest Version<br>"
    "<INPUT TYPE=\"RADIO\" NAME=\"Body\" VALUE=\"GatherSpecifiedVersion\" "
    "onclick=\"enableCRCandRequest(form)\">Gather Specified Version</div></div>"
    "<div class=\"formline\"><div class=\"formlabel\">Site URL:</div><div class=\"forminput\">"
    "<select NAME=\"url\">{urls}</select></div></div>"
    "<div class=\"formline\"><div class=\"formlabel\">Version:</div><div class=\"forminput\">"
    "<INPUT TYPE=\"TEXT\" SIZE=\"25\" NAME=\"version\" VALUE=\"\" DISABLED=\"true\"></div></div>"
    "<div class=\"formline\"><div class=\"formlabel\">UseCRC:</div><div class=\"forminput\">"
    "<select NAME=\"useCRC\" DISABLED=\"true\"><option>0</option><option>1</option></select>"
    "</div></div><br>"
    "<div class=\"formline\"><div class=\"formlabel\"></div><div class=\"formsubmit\">"
    "<INPUT TYPE=\"submit\" VALUE=\"Submit\" onClick=\"requestGatherSiteRequest(this.form)\">"
    "</div></div></FORM><hr>";

// For single and for all computers the visible choices sit in a form with an ID but no action, and
// a second form of hidden fields is the one submitted to ClientRegister.exe. Its button hands only
// that second form to the script, and its Body and argument fields go out empty unless the script
// fills them. The all-computer form has RequestType fixed to NotifyAllClients; the single-computer
// one starts with it empty. The one place, {forcerefreshdisabled}, belongs to the all-computer
// Force Refresh button, so the single-computer button is not affected by it.
constexpr UText<UTF8> kClientRegister =
    "<div class=\"sectiontitle\">Client Register</div><br>"
    "<FORM action=\"../../cgi-bin/qzenterprise/ClientRegister.exe\" method=\"get\">"
    "<INPUT TYPE=\"HIDDEN\" NAME=\"RequestType\" VALUE=\"GetComputerID\">"
    "<INPUT TYPE=\"submit\" VALUE=\"Get Computer ID\"></FORM>"
    "<div class=\"formtitle\">Single Computer Requests<br></div><br>"
    "<FORM ID=\"SingleComputerRequestsForm\">"
    "<div class=\"formline\"><div class=\"formlabel\">Request Type:</div><div class=\"forminput\">"
    "<INPUT TYPE=\"RADIO\" NAME=\"Body\" VALUE=\"GatherAction\" "
    "onClick=\"disableSingleComputerFields(this.form)\">Gather Actionsite<br>"
    "<INPUT TYPE=\"RADIO\" NAME=\"Body\" VALUE=\"ForceRefresh\" "
    "onClick=\"disableSingleComputerFields(this.form)\">Force Refresh<br>"
    "<INPUT TYPE=\"RADIO\" NAME=\"Body\" VALUE=\"Register\" "
    "onClick=\"disableSingleComputerFields(this.form)\">Force Registration<br>"
    "<INPUT TYPE=\"RADIO\" NAME=\"Body\" VALUE=\"IsDescendant\" "
    "onClick=\"disableSingleComputerFields(this.form)\">IsDescendant?<br>"
    "<INPUT TYPE=\"RADIO\" NAME=\"Body\" VALUE=\"FetchCommands\" "
    "onClick=\"disableSingleComputerFields(this.form)\">Fetch Client Commands<br>"
    "<INPUT TYPE=\"RADIO\" NAME=\"Body\" VALUE=\"DownloadAvailable\" "
    "onClick=\"enableSingleComputerAcionIDField(this.form)\">Downloads Available<br>"
    "<INPUT TYPE=\"RADIO\" NAME=\"Body\" VALUE=\"ResendReport\" "
    "onClick=\"enableSingleComputerResendReportFields(this.form)\">Resend Report<br>"
    "</div></div>"
    "<div class=\"formline\"><div class=\"formlabel\">Computer ID: </div><div class=\"forminput\">"
    "<INPUT TYPE=\"TEXT\" NAME=\"ComputerID\" SIZE=\"25\" VALUE=\"\"></div></div>"
    "<div class=\"formline\"><div class=\"formlabel\">Action ID: </div><div class=\"forminput\">"
    "<INPUT TYPE=\"TEXT\" NAME=\"ActionID\" SIZE=\"25\" VALUE=\"\" DISABLED=\"true\"></div></div>"
    "<div class=\"formline\"><div class=\"formlabel\">First Report Number: </div><div "
    "class=\"forminput\"><INPUT TYPE=\"TEXT\" NAME=\"ReportNum1\" SIZE=\"25\" VALUE=\"\" "
    "DISABLED=\"true\"></div></div>"
    "<div class=\"formline\"><div class=\"formlabel\">Last Report Number: </div><div "
    "class=\"forminput\"><INPUT TYPE=\"TEXT\" NAME=\"ReportNum2\" SIZE=\"25\" VALUE=\"\" "
    "DISABLED=\"true\"></div></div></FORM>"
    "<FORM action=\"../../cgi-bin/qzenterprise/ClientRegister.exe\" method=\"get\">"
    "<INPUT TYPE=\"HIDDEN\" NAME=\"RequestType\" VALUE=\"\">"
    "<INPUT TYPE=\"HIDDEN\" NAME=\"Body\" VALUE=\"\">"
    "<INPUT TYPE=\"HIDDEN\" NAME=\"ComputerID\" VALUE=\"\">"
    "<INPUT TYPE=\"HIDDEN\" NAME=\"Argument\" VALUE=\"\">"
    "<INPUT TYPE=\"HIDDEN\" NAME=\"Argument2\" VALUE=\"\">"
    "<div class=\"formline\"><div class=\"formlabel\"></div><div class=\"formsubmit\">"
    "<INPUT TYPE=\"submit\" VALUE=\"Submit\" "
    "onClick=\"singleComputerClientRegisterRequest(this.form)\"></div></div></FORM>"
    "<div class=\"formtitle\">All Computer Requests<br></div><br>"
    "<FORM ID=\"AllComputerRequestsForm\">"
    "<div class=\"formline\"><div class=\"formlabel\">Request Type:</div><div class=\"forminput\">"
    "<INPUT TYPE=\"RADIO\" NAME=\"Body\" VALUE=\"GatherAction\" "
    "onClick=\"disableAllComputerFields(this.form)\">Gather Actionsite<br>"
    "<INPUT TYPE=\"RADIO\" NAME=\"Body\" VALUE=\"ForceRefresh\" "
    "onClick=\"disableAllComputerFields(this.form)\"{forcerefreshdisabled}>Force Refresh<br>"
    "<INPUT TYPE=\"RADIO\" NAME=\"Body\" VALUE=\"Register\" "
    "onClick=\"disableAllComputerFields(this.form)\">Force Registration<br>"
    "<INPUT TYPE=\"RADIO\" NAME=\"Body\" VALUE=\"DownloadAvailable\" "
    "onClick=\"enableAllComputerDownloadAvailableFields(this.form)\">Downloads Available<br>"
    "</div></div>"
    "<div class=\"formline\"><div class=\"formlabel\">Action ID: </div><div class=\"forminput\">"
    "<INPUT TYPE=\"TEXT\" NAME=\"ActionID\" SIZE=\"25\" VALUE=\"\" DISABLED=\"true\"></div></div>"
    "</FORM>"
    "<FORM action=\"../../cgi-bin/qzenterprise/ClientRegister.exe\" method=\"get\">"
    "<INPUT TYPE=\"HIDDEN\" NAME=\"RequestType\" VALUE=\"NotifyAllClients\">"
    "<INPUT TYPE=\"HIDDEN\" NAME=\"Body\" VALUE=\"\">"
    "<INPUT TYPE=\"HIDDEN\" NAME=\"Argument\" VALUE=\"\">"
    "<INPUT TYPE=\"HIDDEN\" NAME=\"Argument2\" VALUE=\"\">"
    "<div class=\"formline\"><div class=\"formlabel\"></div><div class=\"formsubmit\">"
    "<INPUT TYPE=\"submit\" VALUE=\"Submit\" onClick=\"allComputerClientRegisterRequest(this.form)\">"
    "</div></div></FORM><hr>";

// The button is of type BUTTON, which submits nothing by itself, so a click does only what
// addRequestDownloadID does with the form. Url ID starts at 1, so for that URL just the action ID
// has to be typed in.
constexpr UText<UTF8> kDownload =
    "<div class=\"sectiontitle\">Download Information</div><br>"
    "<a href=\"../../cgi-bin/qzenterprise/VYDMirrorRequest.exe\">Download Status Page</a><br><br>"
    "<a href=\"../../cgi-bin/qzenterprise/VYDMirrorRequest.exe/-textreport\">Download Status Text "
    "Page</a><br><br>"
    "<div class=\"formtitle\">Download Requests<br></div><br>"
    "<FORM action=\"../../\" method=\"get\">"
    "<div class=\"formline\"><div class=\"formlabel\">Action ID:</div><div class=\"forminput\">"
    "<INPUT TYPE=\"TEXT\" NAME=\"ActionID\" SIZE=\"25\" VALUE=\"\"></div></div>"
    "<div class=\"formline\"><div class=\"formlabel\">Url ID:</div><div class=\"forminput\">"
    "<INPUT TYPE=\"TEXT\" NAME=\"UrlID\" SIZE=\"25\" VALUE=\"1\"></div></div><br>"
    "<div class=\"formline\"><div class=\"formlabel\"></div><div class=\"formsubmit\">"
    "<INPUT TYPE=\"BUTTON\" VALUE=\"Gather Download Request\" "
    "onClick=\"addRequestDownloadID(this.form)\"></div></div></FORM><hr>";

// A hundredth of a percent, shared by the four percentages of the status section so that they are
// formatted alike.
constexpr double kPercentResolution = 0.01;

// Reads one number of the relay's "Query" settings, or the caller's default. The result is signed,
// but both uses in this file cast it to unsigned 32 bits, so a stored -1 is taken as
// 4,294,967,295.
std::int32_t QueryNumber(UText<UTF8> variable, std::int32_t defaultValue) {
  return ConfigurationNumber(kClientSettings, "VYDRelay", "Query", variable, defaultValue).Value();
}

// "{percent}% ( {used} / {limit} " of a block.
CopiedUString<UTF8> FillBlock(UText<UTF8> block, std::uint64_t used, std::uint64_t limit) {
  // Both numbers become floating point before the division; whole-number division would give 0 for
  // every fill below the limit. With 26,214,400 of 104,857,600 bytes the quotient is 0.25 and the
  // percentage 25.
  const double percent = static_cast<double>(used) / static_cast<double>(limit) * 100;
  return FormatText(block, FormatFloat(percent, kPercentResolution).Text(),
                    FormatDecimal<std::uint64_t>(used).Text(),
                    FormatDecimal<std::uint64_t>(limit).Text());
}

// The MB setting of "Query" as bytes, in 64 bits.
std::uint64_t QueryLimitBytes(UText<UTF8> variable) {
  // The setting is widened to 64 bits before the multiplication, because the product outgrows 32
  // bits from 4,096 MB on: 4,096 times 1,048,576 is 4,294,967,296. Without a setting the limit is
  // 100 MB, which is 104,857,600 bytes.
  return std::uint64_t{static_cast<std::uint32_t>(QueryNumber(variable, 100))} * kBytesPerMiB;
}

}  // namespace

// Gives the heading "Relay Diagnostics" with the version below it; the word "Relay" is fixed here,
// not read from a setting.
CopiedUString<UTF8> RenderTitleSection() {
  return FormatText(kTitle, "Relay", kProductVersion);
}

// Collects the figures of the report buffer and of the two queues and fills kStatus with them. The
// blocks for queries and results are made first, since they go into the outer template as finished
// texts.
CopiedUString<UTF8> RenderStatusInformationSection(PostResultsConfiguration& configuration,
                                                   BufferDirectoryUsage& usage,
                                                   QueryStore& queries,
                                                   QueryResultQueue& results) {
  // Both limits are fetched once and used twice, for the overload check and as divisors below, so
  // the warning and the percentages rest on the same numbers.
  const std::uint32_t maxCount = configuration.GetBufferDirectoryMaxCount();
  const std::uint32_t maxSize = configuration.GetBufferDirectoryMaxSize();
  // The buffer as intake counts it: the page's walk is the one admission goes on from.
  const bool overloaded =
      usage.IsReportBufferOverLimit(configuration.GetForwardingBufferDirectory(),
                                    configuration.GetCollectionDirectory(), maxCount, maxSize,
                                    configuration.GetDebugDirectory());
  // Asked for after IsReportBufferOverLimit, whose walk brings these totals up to date; asked
  // before it, they could still be those of an earlier walk.
  const std::uint64_t totalBytes = usage.TotalBytes();
  const std::uint64_t fileCount = usage.FileCount();
  // The cast makes this a floating-point division: 30,000,000 of 40,000,000 bytes give 75. In
  // whole numbers the result would stay 0 up to the limit, and dividing by a limit of 0 would be
  // undefined.
  const double bytesPercent = static_cast<double>(totalBytes) / maxSize * 100;
  const double filesPercent = static_cast<double>(fileCount) / maxCount * 100;

  // One hour unless set otherwise. The template already says minutes, so the setting is shown
  // without conversion.
  const auto minutes = static_cast<std::uint32_t>(QueryNumber("MinTime", 60));
  // The setting counts in MB and the store in bytes, so the limit is turned into bytes before the
  // two are divided and shown side by side.
  const std::uint64_t queryLimit = QueryLimitBytes("MemoryLimit");
  const std::uint64_t queryUsed = queries.TotalBytes();
  const double queryPercent = static_cast<double>(queryUsed) / static_cast<double>(queryLimit) * 100;
  const CopiedUString<UTF8> queryBlock = FormatText(
      kQueryBlock, FormatDecimal<std::uint32_t>(minutes).Text(),
      FormatFloat(queryPercent, kPercentResolution).Text(),
      FormatDecimal<std::uint64_t>(queryUsed).Text(), FormatDecimal<std::uint64_t>(queryLimit).Text());
  // The results queue is measured against a setting of its own, ResultsMemoryLimit, so one queue
  // can be near its limit while the other is nearly empty.
  const CopiedUString<UTF8> resultsBlock = FillBlock(
      kResultsBlock, results.TotalBytes(), QueryLimitBytes("ResultsMemoryLimit"));

  // The arguments have to match kStatus place by place. The seventh and ninth,
  // zolverFastQueueInformation and zolverFastQueueWarning, get empty texts, and so does the eighth
  // while the buffer is within its limits. Leaving one out would shift the query and results
  // blocks.
  return FormatText(kStatus, FormatFloat(bytesPercent, kPercentResolution).Text(),
                    FormatDecimal<std::uint64_t>(totalBytes).Text(),
                    FormatDecimal<std::uint32_t>(maxSize).Text(),
                    FormatFloat(filesPercent, kPercentResolution).Text(),
                    FormatDecimal<std::uint64_t>(fileCount).Text(),
                    FormatDecimal<std::uint32_t>(maxCount).Text(), UText<UTF8>(),
                    overloaded ? kOverloadedWarning : UText<UTF8>(), UText<UTF8>(),
                    queryBlock.Text(), resultsBlock.Text());
}

// Offers every URL of the site map, whether or not its site has been gathered; unlike
// ListGatheredSites it asks no gather state. An empty map gives an empty list to choose from.
CopiedUString<UTF8> RenderSiteGatheringSection(URLToGatherIDMap& siteMap) {
  CopiedUString<UTF8> options;
  for (const auto& [url, siteID] : siteMap.Snapshot()) {
    options.AppendText("<option>");
    // The options have no value attribute, so the browser sends an option's text as the url field.
    // It undoes the escaping first: an ampersand in a URL is written as an entity here and sent as
    // an ampersand again.
    options.AppendText(HTMLEscape(UText<UTF8>(url)).Text());
    options.AppendText("</option>");
  }
  return FormatText(kSiteGathering, options.Text());
}

CopiedUString<UTF8> RenderClientRegisterSection() {
  const std::int32_t broadcast =
      ConfigurationNumber(kClientSettings, "VYDRelay", "Notify", "AllowExpensiveBroadcast", 0)
          .Value();
  // Exactly 1 leaves the all-computer Force Refresh button usable; the default 0 and other values
  // such as 2 disable it. The text begins with a space because its place follows directly on the
  // closing quote of the onClick attribute.
  return FormatText(kClientRegister, broadcast == 1 ? UText<UTF8>() : UText<UTF8>(" disabled"));
}

CopiedUString<UTF8> RenderDownloadSection() {
  // The count of zero matches kDownload, which has no places. A place added to that template needs
  // an argument here and a new count.
  return FormatText(FormatArguments<0>(kDownload));
}

// The sections are made in the reverse of their order on the page. None of them takes another's
// text, so only the final FormatText call decides where each one appears. uploadManager is passed
// on without being looked at, so what a null pointer means is left to
// RenderUploadManagerSettingsSection.
CopiedUString<UTF8> RenderRelayDiagnosticsPage(GatherOptionsManager& gatherOptions,
                                               DownloadSettings& downloadSettings,
                                               ReportSettings& reportSettings,
                                               const PostFileOptionsManager& postFileOptions,
                                               const HTTPServerConfiguration& serverSettings,
                                               URLToGatherIDMap& siteMap,
                                               BufferDirectoryUsage& reportBufferUsage,
                                               const UploadManager* uploadManager,
                                               QueryStore& queries,
                                               QueryResultQueue& results) {
  const ClientRegisterSettings clientRegisterSettings;
  // One record serves both the status section and the post-results section, so it has to be made
  // before either of them, and both ask the same object for their limits.
  PostResultsConfiguration configuration(reportSettings, ReportCertificateSource::None(),
                                         PostResultsConfiguration::Use::kDisplay);
  const CopiedUString<UTF8> download = RenderDownloadSection();
  const CopiedUString<UTF8> clientRegister = RenderClientRegisterSection();
  const CopiedUString<UTF8> gathering = RenderSiteGatheringSection(siteMap);
  // Nothing is shown for the user section, but kPage has a place for it; the empty text keeps the
  // sections after it in theirs.
  const CopiedUString<UTF8> user{UText<UTF8>()};
  const CopiedUString<UTF8> status =
      RenderStatusInformationSection(configuration, reportBufferUsage, queries, results);
  const CopiedUString<UTF8> query = RenderQuerySettingsSection();
  const CopiedUString<UTF8> upload =
      RenderUploadManagerSettingsSection(postFileOptions, uploadManager);
  const CopiedUString<UTF8> registerSettings =
      RenderClientRegisterSettingsSection(clientRegisterSettings);
  const CopiedUString<UTF8> postResults = RenderPostResultsSettingsSection(configuration);
  const CopiedUString<UTF8> gather = RenderGatherSettingsSection(gatherOptions, downloadSettings);
  const CopiedUString<UTF8> server = RenderHTTPServerSettingsSection(serverSettings);
  const CopiedUString<UTF8> relayControl = RenderRelayControlSettingsSection();
  const CopiedUString<UTF8> title = RenderTitleSection();
  // The order is kPage's: the title, the seven settings sections, then status, user, gathering,
  // client register and download. Two pairs are easily swapped: gather and registerSettings are
  // settings sections and come early, while gathering and clientRegister hold the request forms
  // and come late.
  return FormatText(kPage, title.Text(), relayControl.Text(), server.Text(), gather.Text(),
                    postResults.Text(), registerSettings.Text(), upload.Text(), query.Text(),
                    status.Text(), user.Text(), gathering.Text(), clientRegister.Text(),
                    download.Text());
}

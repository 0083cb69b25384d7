/*
 * Renders finished action summaries as an HTML page with four fixed sections. The actions are
 * sorted once and then scanned again for each section, which prints those whose state matches its
 * own. The text of an action is built whole before it is written to the body.
 */
#include "Relay/Downloads/Status/DownloadStatusPage.h"

#include <algorithm>
#include <string>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Data/HTMLEscaper.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "Shared/Portable/Vantreel/Time/InternetDate.h"

namespace {

constexpr char kPageHead[] =
    "<HTML><HEAD>\r\n<TITLE>Download Status Report</TITLE>\r\n</HEAD><BODY>\r\n"
    "<P><BIG><DIV ALIGN=CENTER>Download Status Report</DIV></BIG>\r\n"
    "<STYLE TYPE=\"text/css\">\r\n<!--\r\n.indented\r\n   {\r\n   padding-left: 20pt;\r\n"
    "   padding-right: 20pt;\r\n   }\r\n-->\r\n</STYLE>\r\n";

struct Section {
  DownloadMirrorActionStatus state;
  const char* heading;
};
// The order here is the order on the page, and a section without actions still shows its heading.
// A state missing from this table would drop its actions from the page. Every heading opens a P
// and a DIV, which the loop in WriteDownloadStatusPageBody closes.
constexpr Section kSections[] = {
    {DownloadMirrorActionStatus::kFailed, "<P><b>Failed:</b><DIV CLASS=\"indented\">\r\n"},
    {DownloadMirrorActionStatus::kReady, "<P><b>Ready:</b><DIV CLASS=\"indented\">\r\n"},
    {DownloadMirrorActionStatus::kInProgress, "<P><b>In process:</b><DIV CLASS=\"indented\">\r\n"},
    {DownloadMirrorActionStatus::kPending, "<P><b>Pending:</b><DIV CLASS=\"indented\">\r\n"},
};

std::string Escaped(UText<UTF8> text) { return HTMLEscape(text).Text().StdString(); }

std::string ActionText(const ActionDownloadStatus& action, UText<UTF8> retryBase) {
  std::string out = "<P>Action: " + std::to_string(action.actionID);
  if (action.state == DownloadMirrorActionStatus::kFailed && !retryBase.IsEmpty()) {
    out += " <A HREF=\"";
    // The test for an empty base above makes front() valid. A base of "/cgi-bin/app" and action 42
    // give the link "/cgi-bin/app/-retry?id=42".
    if (retryBase.View().front() != '/') {
      out += "/";
    }
    // Goes into the attribute as it is, so the caller must pass a base already escaped for HTML,
    // as MirrorRetryBase returns it.
    out += retryBase.View();
    out += "/-retry?id=" + std::to_string(action.actionID) + "\">Retry Mirror Request</A>";
  }
  if (action.state == DownloadMirrorActionStatus::kInProgress) {
    out += " downloading";
    if (action.date != 0) {
      out += " ";
      out += FormatInternetDate(action.date, GetUTCOffsetMicroseconds()).Text().View();
    }
  }
  std::size_t number = 0;
  for (const DownloadStatus& download : action.downloads) {
    out += "<br>url " + std::to_string(++number);
    // Progress needs both numbers. A failed download that is not available has no byte count and
    // so shows just its URL.
    if (download.bytesDownloaded && download.totalBytes) {
      out += " " + std::to_string(*download.bytesDownloaded) + " bytes of " +
             std::to_string(*download.totalBytes);
    }
    out += ": ";
    if (download.target.URL()) {
      out += Escaped(download.target.URL()->Text());
    }
  }
  if (action.state == DownloadMirrorActionStatus::kFailed && !action.error.IsEmpty()) {
    out += "<br>Error Status: " + Escaped(action.error.Text());
  }
  return out;
}

}  // namespace

void WriteDownloadStatusPageBody(DataReceiver& body, std::vector<ActionDownloadStatus> actions,
                                 UText<UTF8> escapedRetryBase) {
  // The list was taken by value, so sorting leaves the caller's order alone.
  std::stable_sort(actions.begin(), actions.end(),
                   [](const ActionDownloadStatus& a, const ActionDownloadStatus& b) {
                     return a.actionID < b.actionID;
                   });
  body.Begin();
  body.WriteBytes(kPageHead);
  for (const Section& section : kSections) {
    body.WriteBytes(section.heading);
    for (const ActionDownloadStatus& action : actions) {
      if (action.state == section.state) {
        body.WriteBytes(UText<UTF8>(ActionText(action, escapedRetryBase)));
      }
    }
    body.WriteBytes("</DIV></P>\r\n");
  }
  body.WriteBytes("</BODY></HTML>");
  body.End();
}

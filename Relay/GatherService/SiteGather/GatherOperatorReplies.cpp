/*
 * Answers operator requests that ask for information: the last path segment of the URL picks a
 * handler from a constant table, and the handler writes the whole answer to the client. The short
 * replies share one writer, which wraps a message in a head and a small HTML body. The report page
 * instead builds its status line, head and body in one string and sends that as raw bytes. Nothing
 * is kept between requests; the report asks the URL map and the gather state afresh each time.
 */
#include "Relay/GatherService/SiteGather/GatherOperatorReplies.h"

#include <string>

#include "Relay/GatherService/GatherState/GatherState.h"
#include "Relay/SiteNames/URLToGatherIDMap.h"
#include "Shared/Portable/Vantreel/Data/HTMLEscaper.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ClientWriter.h"
#include "Shared/Portable/Vantreel/HTTP/Server/CommandTable.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPHeaderInserter.h"
#include "Shared/Portable/Vantreel/HTTP/Server/WriteHandlerResponseHead.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/HTTP/URLPathComponentIterator.h"
#include "Shared/Portable/Vantreel/HTTP/URLTextCoding.h"
#include "Shared/Portable/Vantreel/Text/CaseMapping.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "Shared/Portable/Vantreel/Time/InternetDate.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"
#include "Shared/Portable/Vantreel/Values/ProductVersion.h"

namespace {

// The names must be in lower case, because the dispatcher lower-cases the segment before the
// lookup. The row with the null name gives the handler for a segment that no other row matches.
constexpr auto kCommands = MakeCommandTable<GatherOperatorHandler>({
    {"", &GatherStatusReportPage},
    {"-report", &GatherStatusReportPage},
    {"-version", &GatherMirrorNewVersionReply},
    {"vydgathermirrornew.exe", &GatherStatusReportPage},
    {nullptr, &GatherMirrorNewInvalidCommand},
});

// The status page's head around the server's HSTS header, which goes between the two.
constexpr const char kPageHeadStart[] =
    "STATUS: 200\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/html\r\n"
    "Cache-Control: no-cache\r\n"
    "Cache-Control: private\r\n";
constexpr const char kPageStart[] =
    "Expires: 0\r\n"
    "Pragma: no-cache\r\n"
    "\r\n"
    "<HTML><HEAD>\r\n"
    "<TITLE>Gather Status Report</TITLE>\r\n"
    "</HEAD><BODY>\r\n"
    "<P><BIG><DIV ALIGN=CENTER>Gather Status Report</DIV></BIG>\r\n"
    "<STYLE TYPE=\"text/css\">\r\n"
    "<!--\r\n"
    ".indented\r\n"
    "   {\r\n"
    "   padding-left: 20pt;\r\n"
    "   padding-right: 20pt;\r\n"
    "   }\r\n"
    "-->\r\n"
    "</STYLE>\r\n";

std::string Escaped(UText<UTF8> text) { return HTMLEscape(text).Text().StdString(); }

std::string Date(Time time) { return FormatInternetDate(time, UTCOffset()).Text().StdString(); }

std::string Decimal(std::uint32_t value) { return FormatDecimal(value).Text().StdString(); }

}  // namespace

void DispatchGatherMirrorNewCommand(UText<UTF8> requestURL, ClientWriter& writer,
                                    GatherState& state, URLToGatherIDMap& map) {
  const URLInfo info(requestURL);
  AutoUString<UTF8> command;
  // A URL without a path, or with a path that has no components, leaves the command empty, and the
  // "" row then gives the report page.
  if (info.HasPath()) {
    const URLPathComponentIterator last = URLPathComponentIterator::FromLast(info.Path());
    if (!last.IsAtEnd()) {
      // Decoding comes before lower-casing, since an escape can stand for a capital: "-%56ersion"
      // becomes "-Version" and then "-version". In the other order the V would stay and the lookup
      // would miss.
      command = LowerCaseUTF8(URLDecodeText(last.Current().Segment()).Text());
    }
  }
  const GatherOperatorHandler* const found = kCommands.Find(command.Text());
  (found != nullptr ? *found : kCommands.Default())(writer, state, map);
}

bool WriteGatherMirrorNewReply(ClientWriter& writer, UText<UTF8> message, std::int32_t httpStatus,
                               std::uint32_t gatherStatus, std::uint32_t version) {
  std::string head = "STATUS: " + std::to_string(httpStatus) + "\r\n";
  // A gather status of 0 means no status header at all. With any other status the version is sent
  // even when it is 0, as in "6,0" for an invalid command.
  if (gatherStatus != 0) {
    head +=
        "x-vyd-gather-mirror-status: " + Decimal(gatherStatus) + "," + Decimal(version) + "\r\n";
  }
  const std::string body =
      "<HTML><HEAD>\r\n</HEAD><BODY>\r\n<P>\r\n" + message.StdString() + "\r\n</BODY></HTML>\r\n";
  return WriteTextHtmlResponse(writer, UText<UTF8>(body), UText<UTF8>(head), httpStatus);
}

void GatherMirrorNewVersionReply(ClientWriter& writer, GatherState&, URLToGatherIDMap&) {
  const std::string message = "VYDGatherMirrorNew version " + kProductVersion.StdString();
  WriteGatherMirrorNewReply(writer, UText<UTF8>(message), 200, 1, 0);
}

void GatherMirrorNewInvalidCommand(ClientWriter& writer, GatherState&, URLToGatherIDMap&) {
  WriteGatherMirrorNewReply(writer, "invalid command", 200, 6, 0);
}

void GatherStatusReportPage(ClientWriter& writer, GatherState& state, URLToGatherIDMap& map) {
  std::string page = "HTTP/1.1 200 OK\r\nDate: " + Date(CurrentTime()) + "\r\n" + kPageHeadStart +
                     kStrictTransportSecurityHeader.StdString() + ": " +
                     kStrictTransportSecurityValue.StdString() + "\r\n" + kPageStart;
  // One snapshot serves all three sections, so each goes over the same URLs even if the map
  // changes meanwhile. The status is not part of it: it is asked again for each URL in each
  // section.
  const SiteIDMap sites = map.Snapshot();
  struct Section {
    const char* heading;
    std::uint32_t code;
  };
  for (const Section& section :
       {Section{"Failed:", 18}, Section{"Ready:", 4}, Section{"In Process:", 2}}) {
    page += std::string("<P><b>") + section.heading + "</b>\r\n<DIV CLASS=\"indented\">\r\n";
    for (const auto& [url, siteID] : sites) {
      const SiteGatherStatus status = state.GetStatus(UText<UTF8>(url));
      // Codes other than the three listed match no section, so such a URL is left out of the page.
      if (status.Code != section.code) {
        continue;
      }
      page += "<P><pre>Id: " + Decimal(siteID) + "\tDate: " + Date(status.Time);
      if (section.code == 4) {
        page += "\tVersion: " + Decimal(status.Version);
      }
      // A URL may hold characters that mean something in HTML, such as the "&" between query
      // parameters, and the surrounding pre element does not stop them from being read as markup.
      page += "\r\nUrl: " + Escaped(UText<UTF8>(url));
      if (section.code == 18) {
        page += "\r\nError Message: " + Escaped(status.Message.Text());
      }
      page += "\r\n</pre><br>";
    }
    page += "</DIV></P>\r\n";
  }
  page += "</DIV></P>\r\n</BODY></HTML>\r\n";
  // The range points into the string's own memory, so the page must be complete here: appending
  // later could move the bytes.
  writer.WriteAll(ConstByteRange(page.data(), page.data() + page.size()));
}

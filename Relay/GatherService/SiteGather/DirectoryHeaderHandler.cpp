/*
 * Adds the site directory's own headers to a request and picks the URL headers out of its reply.
 * WriteRequestHeaders sends the values given to the constructor, leaving out those that hold their
 * unset mark, and ReadReplyHead fills the texts behind the getters, which are empty until then.
 * Both let the base class act first. The URLs are kept as received; ResolveHeaderURL is a separate
 * step.
 */
#include "Relay/GatherService/SiteGather/DirectoryHeaderHandler.h"

#include <utility>

#include "Shared/Portable/Vantreel/Files/TextScanners.h"
#include "Shared/Portable/Vantreel/HTTP/URLTexts.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

// The name must bring its own colon and space, as nothing is put between the two texts.
void AppendLine(CopiedUString<UTF8>& headers, UText<UTF8> name, UText<UTF8> value) {
  headers.AppendText(name);
  headers.AppendText(value);
  headers.AppendText("\r\n");
}

}  // namespace

UText<UTF8> ReplyHeaderValue(UText<UTF8> head, UText<UTF8> name) noexcept {
  const UText<UTF8> value = HeaderValueInText(head, name);
  if (value.begin() == nullptr) {
    return UText<UTF8>();
  }
  const char* end = value.begin();
  // The scan stops at the first NUL or at the value's end, so "abc", NUL, "def" gives "abc" and a
  // value without a NUL stays whole.
  while (end != value.end() && *end != '\0') {
    ++end;
  }
  return UText<UTF8>(value.begin(), end);
}

CopiedUString<UTF8> ResolveHeaderURL(UText<UTF8> requestURL, UText<UTF8> headerText) {
  if (headerText.IsEmpty()) {
    return CopiedUString<UTF8>();
  }
  try {
    return ResolveURLText(headerText, requestURL);
  } catch (...) {
    return CopiedUString<UTF8>(headerText);
  }
}

DirectoryHeaderHandler::DirectoryHeaderHandler(UText<UTF8> lastServerDate,
                                               std::uint32_t clientSiteVersion, bool clientValid,
                                               LengthCallback lengthCallback,
                                               UText<UTF8> agentText,
                                               UText<UTF8> clientManyVersion,
                                               std::uint32_t childSiteVersion)
    : HeaderHandler(agentText, std::move(lengthCallback)),
      lastServerDate_(lastServerDate),
      clientSiteVersion_(clientSiteVersion),
      clientValid_(clientValid),
      clientManyVersion_(clientManyVersion),
      childSiteVersion_(childSiteVersion) {}

void DirectoryHeaderHandler::ReadReplyHead(UText<UTF8> head) {
  HeaderHandler::ReadReplyHead(head);
  // Every field is assigned on each call, so a later head that lacks a header empties its field
  // instead of keeping the earlier URL.
  downloadAddress_ = CopiedUString<UTF8>(ReplyHeaderValue(head, "x-vyd-http-local-addr:"));
  diffSiteURL_ = CopiedUString<UTF8>(ReplyHeaderValue(head, "x-vydgather-diffsite-url:"));
  fullSiteURL_ = CopiedUString<UTF8>(ReplyHeaderValue(head, "x-vydgather-fullsite-url:"));
  manyDirListURL_ = CopiedUString<UTF8>(ReplyHeaderValue(head, "x-vydgather-mdirlist-url:"));
  allDiffsURL_ = CopiedUString<UTF8>(ReplyHeaderValue(head, "x-vydgather-alldiffs-url:"));
  singleFullSiteURL_ =
      CopiedUString<UTF8>(ReplyHeaderValue(head, "x-vydgather-single-fullsite-url:"));
}

void DirectoryHeaderHandler::WriteRequestHeaders(CopiedUString<UTF8>& headers) {
  HeaderHandler::WriteRequestHeaders(headers);
  headers.AppendText("x_tarvok_directory: signed\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n");
  // Here the unset mark is all 32 bits set, so version 0 is sent; for childSiteVersion_ below the
  // mark is 0 itself.
  if (clientSiteVersion_ != 0xFFFFFFFFu) {
    AppendLine(headers, "x_tarvok_client_site_version: ",
               FormatDecimal(clientSiteVersion_).Text());
  }
  if (!clientManyVersion_.IsEmpty()) {
    AppendLine(headers, "x_tarvok_client_site_many_version: ", clientManyVersion_.Text());
  }
  if (childSiteVersion_ != 0) {
    AppendLine(headers, "x_tarvok_child_site_version: ", FormatDecimal(childSiteVersion_).Text());
  }
  if (!lastServerDate_.IsEmpty()) {
    AppendLine(headers, "x_tarvok_last_server_date: ", lastServerDate_.Text());
  }
  if (clientValid_) {
    headers.AppendText("x_tarvok_client_valid: true\r\n");
  }
}

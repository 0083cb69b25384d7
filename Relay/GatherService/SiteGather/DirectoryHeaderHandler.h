#pragma once
#include <cstdint>

#include "Relay/GatherService/SiteGather/HeaderHandler.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// The header handler of the site directory request. Request headers after the base's, each with
// CR LF: "x_tarvok_directory: signed", "Pragma: no-cache", "Cache-Control: no-cache";
// "x_tarvok_client_site_version: {v}" unless v is 4294967295; "x_tarvok_client_site_many_version:
// {text}" when the text is not empty; "x_tarvok_child_site_version: {v}" when v is not 0;
// "x_tarvok_last_server_date: {text}" when not empty; "x_tarvok_client_valid: true" when set.
// From the reply head, after the base has read it: the six URL headers (ReplyHeaderValue).
// Threads: one transfer's thread.
class DirectoryHeaderHandler : public HeaderHandler {
 public:
  DirectoryHeaderHandler(UText<UTF8> lastServerDate, std::uint32_t clientSiteVersion,
                         bool clientValid, LengthCallback lengthCallback, UText<UTF8> agentText,
                         UText<UTF8> clientManyVersion, std::uint32_t childSiteVersion);

  void ReadReplyHead(UText<UTF8> head) override;
  void WriteRequestHeaders(CopiedUString<UTF8>& headers) override;

  UText<UTF8> DownloadAddress() const noexcept { return downloadAddress_.Text(); }
  UText<UTF8> DiffSiteURL() const noexcept { return diffSiteURL_.Text(); }
  UText<UTF8> FullSiteURL() const noexcept { return fullSiteURL_.Text(); }
  UText<UTF8> ManyDirListURL() const noexcept { return manyDirListURL_.Text(); }
  UText<UTF8> AllDiffsURL() const noexcept { return allDiffsURL_.Text(); }
  UText<UTF8> SingleFullSiteURL() const noexcept { return singleFullSiteURL_.Text(); }

 private:
  CopiedUString<UTF8> lastServerDate_;
  std::uint32_t clientSiteVersion_;
  bool clientValid_;
  CopiedUString<UTF8> clientManyVersion_;
  std::uint32_t childSiteVersion_;
  CopiedUString<UTF8> downloadAddress_;
  CopiedUString<UTF8> diffSiteURL_;
  CopiedUString<UTF8> fullSiteURL_;
  CopiedUString<UTF8> manyDirListURL_;
  CopiedUString<UTF8> allDiffsURL_;
  CopiedUString<UTF8> singleFullSiteURL_;
};

// The value of a reply header in a head (HeaderValueInText: the name, colon included, only at the
// start of the head or right after CR or LF, byte for byte), cut at its first NUL; empty when the
// header is absent.
UText<UTF8> ReplyHeaderValue(UText<UTF8> head, UText<UTF8> name) noexcept;

// The header text resolved as a URL reference against the request URL (ResolveURLText); an empty
// text stays empty, and a text that cannot be resolved is the result itself.
CopiedUString<UTF8> ResolveHeaderURL(UText<UTF8> requestURL, UText<UTF8> headerText);

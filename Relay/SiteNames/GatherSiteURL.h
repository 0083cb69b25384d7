#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// A content site's gather URL and the site's name: the last "/"-separated segment of the URL's
// path, empty when the URL has no path or its path ends in "/". The name alone tells the site's
// kind (SiteNames.h); sibling URLs name other sites of the same server and directory.
// Ownership: a view; the URL text is not copied and must outlive the object and every range it
// hands out. Threads: a plain value.
class GatherSiteURL {
 public:
  // Parses the URL; never fails, also not without a path.
  explicit GatherSiteURL(UText<UTF8> url) noexcept;

  const URLInfo& URL() const noexcept { return url_; }
  UText<UTF8> SiteName() const noexcept { return name_; }

  // The kind tests: false for an empty name, else the name test of SiteNames.h.
  bool IsActionSite() const noexcept;
  bool IsCustomSite() const noexcept;
  bool IsMailboxSite() const noexcept;
  bool IsOperatorSite() const noexcept;
  // A name that is not empty and of none of the four kinds above.
  bool IsExternalSite() const noexcept;

  // MailboxComputerIDFromName and OperatorSiteNumberFromName of the name (NotANumeral,
  // NumeralTooLarge); ask them only of sites of that kind.
  std::uint64_t MailboxComputerID() const;
  std::uint32_t OperatorSiteNumber() const;

  // The URL of the site named `name` beside this one: the scheme and the whole authority (user
  // information, host, port) as they are, the path's segments but the last, then the name escaped
  // as a path segment; the query and the fragment are dropped. A URL without a path raises
  // NoPathError.
  CopiedUString<UTF8> SiblingSiteURL(UText<UTF8> name) const;
  // SiblingSiteURL of "actionsite".
  CopiedUString<UTF8> ActionSiteURL() const;

 private:
  URLInfo url_;
  UText<UTF8> name_;
};

// The URL of the computer's mailbox site beside the site of `gatherURL` (the action site's):
// SiblingSiteURL of MailboxSiteName(computerID). NoPathError for a URL without a path.
CopiedUString<UTF8> MailboxSiteURL(UText<UTF8> gatherURL, std::uint64_t computerID);

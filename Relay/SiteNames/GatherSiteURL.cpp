/*
 * Takes a site's name from its gather URL once, at construction, and answers the questions about
 * its kind and number from that name alone. URLs of neighbouring sites all come from
 * SiblingSiteURL, which rebuilds the URL with another last segment; ActionSiteURL and
 * MailboxSiteURL only choose the name.
 */
#include "Relay/SiteNames/GatherSiteURL.h"

#include "Relay/SiteNames/SiteNames.h"
#include "Shared/Portable/Vantreel/HTTP/URLBuilder.h"
#include "Shared/Portable/Vantreel/HTTP/URLPathBuilder.h"
#include "Shared/Portable/Vantreel/HTTP/URLPathComponentIterator.h"

GatherSiteURL::GatherSiteURL(UText<UTF8> url) noexcept : url_(url) {
  // An exception leaving this noexcept constructor would end the program, so the path is asked for
  // only when there is one; otherwise the name stays empty.
  if (url_.HasPath()) {
    const URLPathComponentIterator last = URLPathComponentIterator::FromLast(url_.Path());
    if (!last.IsAtEnd()) {
      name_ = last.Current().Segment();
    }
  }
}

bool GatherSiteURL::IsActionSite() const noexcept {
  return !name_.IsEmpty() && IsActionSiteName(name_);
}

bool GatherSiteURL::IsCustomSite() const noexcept {
  return !name_.IsEmpty() && IsCustomSiteName(name_);
}

bool GatherSiteURL::IsMailboxSite() const noexcept {
  return !name_.IsEmpty() && IsMailboxSiteName(name_);
}

bool GatherSiteURL::IsOperatorSite() const noexcept {
  return !name_.IsEmpty() && IsOperatorSiteName(name_);
}

bool GatherSiteURL::IsExternalSite() const noexcept {
  // An empty name fails all four kind tests, so without the first condition it would count as
  // external.
  return !name_.IsEmpty() && !IsOperatorSiteName(name_) && !IsActionSiteName(name_) &&
         !IsMailboxSiteName(name_) && !IsCustomSiteName(name_);
}

std::uint64_t GatherSiteURL::MailboxComputerID() const { return MailboxComputerIDFromName(name_); }

std::uint32_t GatherSiteURL::OperatorSiteNumber() const {
  return OperatorSiteNumberFromName(name_);
}

CopiedUString<UTF8> GatherSiteURL::SiblingSiteURL(UText<UTF8> name) const {
  const UText<UTF8> path = url_.Path();
  URLBuilder builder;
  if (url_.HasScheme()) {
    builder.SetScheme(url_.Scheme());
  }
  if (url_.HasAuthority()) {
    builder.SetAuthority(url_.Authority());
  }
  URLPathBuilder pathBuilder(builder);
  // The leading slash belongs to no segment, so the loop below would not carry it over.
  if (!path.IsEmpty() && *path.begin() == '/') {
    pathBuilder.EnsureLeadingSlash();
  }
  const URLPathComponentIterator last = URLPathComponentIterator::FromLast(path);
  // For "/a/b/site" this copies "a" and "b" and stops at "site", whose place the new name takes.
  for (URLPathComponentIterator segment = URLPathComponentIterator::FromFirst(path);
       !segment.IsAtEnd() && !(segment == last); segment.Next()) {
    pathBuilder.Append(segment.Current().Segment());
  }
  pathBuilder.Append(name);
  // Hands the collected path to the URL builder, so it must come before ToText.
  pathBuilder.ApplyToURL();
  return builder.ToText();
}

CopiedUString<UTF8> GatherSiteURL::ActionSiteURL() const { return SiblingSiteURL(kActionSiteName); }

CopiedUString<UTF8> MailboxSiteURL(UText<UTF8> gatherURL, std::uint64_t computerID) {
  return GatherSiteURL(gatherURL).SiblingSiteURL(MailboxSiteName(computerID));
}

/*
 * Checks how a gather URL is split into a site name, a kind and a number, and how the URLs of
 * neighbouring sites are built from it. Two tables drive the kind and sibling tests; single calls
 * cover the limits of the numbers and the failures. Everything works on text in memory, so no
 * server or file is needed.
 */
#include <gtest/gtest.h>

#include <string>

#include "Relay/SiteNames/GatherSiteURL.h"
#include "Relay/SiteNames/SiteNames.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"

namespace {

// One URL with the name expected from it and one flag for each kind test. At most one flag is true
// in a row, and none is when the name is empty.
struct KindCase {
  const char* url;
  const char* name;
  bool action, custom, mailbox, operatorSite, external;
};

// Several rows sit on the edge of a prefix: "CustomSite_" is already a custom site, while
// "CustomSite", one byte shorter, is external; "opsite" and "ops" differ in the same way.
const KindCase kKindCases[] = {
    {"http://root.test:52311/cgi-bin/bfgather.exe/actionsite", "actionsite", true, false, false,
     false, false},
    // Case matters: this is somebody else's site.
    {"http://root.test:52311/sites/ActionSite", "ActionSite", false, false, false, false, true},
    {"http://root.test:52311/sites/CustomSite_Patches", "CustomSite_Patches", false, true, false,
     false, false},
    {"http://root.test:52311/sites/CustomSite_", "CustomSite_", false, true, false, false, false},
    {"http://root.test:52311/sites/CustomSite", "CustomSite", false, false, false, false, true},
    {"http://root.test:52311/sites/mailboxsite42", "mailboxsite42", false, false, true, false,
     false},
    {"http://root.test:52311/sites/mailboxsite", "mailboxsite", false, false, true, false, false},
    {"http://root.test:52311/sites/opsite7", "opsite7", false, false, false, true, false},
    {"http://root.test:52311/sites/opsite", "opsite", false, false, false, true, false},
    {"http://root.test:52311/sites/ops", "ops", false, false, false, false, true},
    // No path, or a path without a last segment: no name and no kind at all.
    {"http://root.test:52311", "", false, false, false, false, false},
    {"http://root.test:52311/", "", false, false, false, false, false},
    {"http://root.test:52311/sites/", "", false, false, false, false, false},
    {"http://root.test:52311/sites/site1?version=3", "site1", false, false, false, false, true},
};

TEST(GatherSiteURLTest, TellsTheKindOfASiteByItsName) {
  for (const KindCase& c : kKindCases) {
    SCOPED_TRACE(c.url);
    // The object only views the URL, which is a string literal here and so outlives it.
    const GatherSiteURL site(c.url);
    EXPECT_EQ(site.SiteName().StdString(), c.name);
    EXPECT_EQ(site.IsActionSite(), c.action);
    EXPECT_EQ(site.IsCustomSite(), c.custom);
    EXPECT_EQ(site.IsMailboxSite(), c.mailbox);
    EXPECT_EQ(site.IsOperatorSite(), c.operatorSite);
    // All five tests run on each row, so a name that matched two kinds would be noticed.
    EXPECT_EQ(site.IsExternalSite(), c.external);
  }
}

TEST(GatherSiteURLTest, ReadsTheNumbersOfMailboxAndOperatorSites) {
  EXPECT_EQ(GatherSiteURL("http://r/sites/mailboxsite42").MailboxComputerID(), 42u);
  // The largest number that fits in 32 bits; the case with 4294967296 below is one more and must
  // raise.
  EXPECT_EQ(GatherSiteURL("http://r/sites/mailboxsite4294967295").MailboxComputerID(), 4294967295u);
  EXPECT_EQ(GatherSiteURL("http://r/sites/opsite7").OperatorSiteNumber(), 7u);
  EXPECT_THROW(GatherSiteURL("http://r/sites/mailboxsite").MailboxComputerID(), NotANumeral);
  // A digit followed by a letter fails as a whole and is not read as 4.
  EXPECT_THROW(GatherSiteURL("http://r/sites/mailboxsite4x").MailboxComputerID(), NotANumeral);
  EXPECT_THROW(GatherSiteURL("http://r/sites/mailboxsite4294967296").MailboxComputerID(),
               NumeralTooLarge);
  EXPECT_THROW(GatherSiteURL("http://r/sites/opsite").OperatorSiteNumber(), NotANumeral);
  // Shorter than the prefix itself: the number is then parsed from an empty text, so nothing is
  // read past the end of the name.
  EXPECT_THROW(MailboxComputerIDFromName("mail"), NotANumeral);
}

TEST(GatherSiteURLTest, MailboxSiteNamesKeepEveryDigit) {
  EXPECT_EQ(MailboxSiteName(0).Text(), UText<UTF8>("mailboxsite0"));
  // One more than 32 bits can hold; cut to 32 bits, the name would end in "0".
  EXPECT_EQ(MailboxSiteName(4294967296).Text(), UText<UTF8>("mailboxsite4294967296"));
  EXPECT_EQ(MailboxSiteName(18446744073709551615u).Text(),
            UText<UTF8>("mailboxsite18446744073709551615"));
}

// A site's URL with the two neighbours expected from it, the action site and the mailbox site of
// computer 42.
struct SiblingCase {
  const char* url;
  const char* actionSite;
  const char* mailboxSite42;
};

const SiblingCase kSiblingCases[] = {
    {"http://root.test:52311/cgi-bin/bfgather.exe/CustomSite_Patches",
     "http://root.test:52311/cgi-bin/bfgather.exe/actionsite",
     "http://root.test:52311/cgi-bin/bfgather.exe/mailboxsite42"},
    // The query and the fragment stay behind; user information and port come along.
    {"https://user:pw@root.test:52311/sites/actionsite?x=1#top",
     "https://user:pw@root.test:52311/sites/actionsite",
     "https://user:pw@root.test:52311/sites/mailboxsite42"},
    {"http://[fd00::1]:8080/actionsite", "http://[fd00::1]:8080/actionsite",
     "http://[fd00::1]:8080/mailboxsite42"},
    {"http://root.test/", "http://root.test/actionsite", "http://root.test/mailboxsite42"},
    {"http://root.test/a%20b/site", "http://root.test/a%20b/actionsite",
     "http://root.test/a%20b/mailboxsite42"},
};

TEST(GatherSiteURLTest, SiblingURLsReplaceTheLastSegmentOnly) {
  for (const SiblingCase& c : kSiblingCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(GatherSiteURL(c.url).ActionSiteURL().Text(), UText<UTF8>(c.actionSite));
    // Goes through the free function, which builds its own GatherSiteURL, so both ways to a
    // sibling URL are covered.
    EXPECT_EQ(MailboxSiteURL(c.url, 42).Text(), UText<UTF8>(c.mailboxSite42));
  }
  // A new name is escaped as a path segment, so it cannot add segments or a query.
  EXPECT_EQ(GatherSiteURL("http://r/sites/x").SiblingSiteURL("a/b?c").Text(),
            UText<UTF8>("http://r/sites/a%2fb%3fc"));
}

TEST(GatherSiteURLTest, ASiblingOfAURLWithoutPathRaises) {
  EXPECT_THROW(MailboxSiteURL("http://root.test:52311", 42), NoPathError);
  // Even an empty text can be made into a GatherSiteURL; the failure comes only when a sibling is
  // asked for.
  EXPECT_THROW(MailboxSiteURL("", 42), NoPathError);
  EXPECT_THROW(GatherSiteURL("http://root.test").ActionSiteURL(), NoPathError);
}

}  // namespace

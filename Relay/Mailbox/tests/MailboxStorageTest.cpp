/*
 * Checks the exact paths and URLs that MailboxStorage builds for the mailbox database, its files
 * and its certificates. Whole strings are compared, made from one fixed folder, one fixed digest
 * and two parent URLs, so any change to the layout on disk or on the wire shows up here.
 */
#include "Relay/Mailbox/MailboxStorage.h"

#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"

namespace {

// The first two pairs of digits, 0a and 1b, name the two folder levels under files; the file name
// still repeats them.
const std::string kHex = "0a1b2c3d4e5f60718293a4b5c6d7e8f901234567";
const FileLocation kFolder("/w/mailbox");

OpenSSLHashValue Digest() { return HashValueFromHex(UText<UTF8>(std::string_view(kHex)), 64); }

std::string Text(const FileLocation& location) { return location.Text().StdString(); }
std::string Text(const CopiedUString<UTF8>& text) { return text.Text().StdString(); }

TEST(MailboxStorageTest, NamesFilesAndCertificatesInTheMailboxFolder) {
  EXPECT_EQ(Text(MailboxStorage::DatabasePath(kFolder)), "/w/mailbox/Mailboxes.db");
  EXPECT_EQ(Text(MailboxStorage::FilePath(kFolder, Digest())),
            "/w/mailbox/files/0a/1b/" + kHex);
  EXPECT_EQ(Text(MailboxStorage::CertificatePath(kFolder, 0)), "/w/mailbox/certificates/0.crt");
  // The largest 32-bit number must print unsigned, as 4294967295 and not as -1.
  EXPECT_EQ(Text(MailboxStorage::CertificatePath(kFolder, 4'294'967'295u)),
            "/w/mailbox/certificates/4294967295.crt");
}

TEST(MailboxStorageTest, ParentURLsKeepOnlySchemeUserHostAndPort) {
  const std::string parent = "https://p.example:8443/a/b?q=1#f";
  const URLInfo url{UText<UTF8>(std::string_view(parent))};
  EXPECT_EQ(Text(MailboxStorage::RequestURL(url)), "https://p.example:8443/mailbox-request");
  EXPECT_EQ(Text(MailboxStorage::FileURL(url, Digest())),
            "https://p.example:8443/mailbox/files/0a/1b/" + kHex);
  EXPECT_EQ(Text(MailboxStorage::CertificateURL(url, 4'294'967'295u)),
            "https://p.example:8443/mailbox/certificates/4294967295.crt");
  // Without a path in the parent URL, the slash before mailbox-request must still be added, and
  // the brackets and user kept.
  const std::string bare = "http://u@[::1]:52311";
  EXPECT_EQ(Text(MailboxStorage::RequestURL(URLInfo{UText<UTF8>(std::string_view(bare))})),
            "http://u@[::1]:52311/mailbox-request");
}

}  // namespace

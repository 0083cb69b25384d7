/*
 * Builds the local paths and parent URLs of mailbox data by adding name parts to a base. Paths go
 * through Below, which adds one child for each name; URLs go through ParentURLWithPath, which
 * swaps the parent's path for the given segments. FilePath and FileURL both take their parts from
 * PartsOf, and CertificatePath and CertificateURL both use CertificateName, so the name on disk
 * and the name in the URL stay the same.
 */
#include "Relay/Mailbox/MailboxStorage.h"

#include <initializer_list>
#include <string>

#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/HTTP/URLBuilder.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"

namespace {

constexpr UText<UTF8> kMailboxSegment = "mailbox";
constexpr UText<UTF8> kDatabaseName = "Mailboxes.db";
constexpr UText<UTF8> kFilesFolderName = "files";
constexpr UText<UTF8> kCertificatesFolderName = "certificates";
constexpr UText<UTF8> kRequestSegment = "mailbox-request";

// The three name parts of a file: hex[0..2], hex[2..4] and the whole hex text.
struct FileNameParts {
  std::string first, second, whole;
};

FileNameParts PartsOf(const OpenSSLHashValue& digest) {
  std::string hex = digest.ToHexStdString();
  // Hex text "a1b2c3" gives "a1", "b2" and "a1b2c3". Braced initializers run left to right, so hex
  // is moved from only after both substr calls have read it. Text of two characters or fewer gets
  // an empty second part; without the size check, substr would throw for text shorter than two.
  return {hex.substr(0, 2), hex.size() > 2 ? hex.substr(2, 2) : std::string(), std::move(hex)};
}

std::string CertificateName(std::uint32_t certificate) {
  return std::to_string(certificate) + ".crt";
}

UText<UTF8> TextOf(const std::string& text) { return UText<UTF8>(std::string_view(text)); }

FileLocation Below(const FileLocation& folder, std::initializer_list<UText<UTF8>> names) {
  // Works on a copy, so the caller's folder is unchanged; an empty list gives the folder itself.
  FileLocation location = folder;
  for (const UText<UTF8> name : names) {
    location = location.Child(FileName(name));
  }
  return location;
}

// The parent URL with its path replaced by the segments and no query or fragment.
CopiedUString<UTF8> ParentURLWithPath(const URLInfo& parentURL,
                                      std::initializer_list<UText<UTF8>> segments) {
  URLBuilder url(parentURL);
  url.ClearPath().ClearQuery().ClearFragment();
  URLPathBuilder path = url.EditPath();
  for (const UText<UTF8> segment : segments) {
    path.Append(segment);
  }
  // On a cleared path the first Append writes no leading "/".
  path.EnsureLeadingSlash().ApplyToURL();
  return url.ToText();
}

}  // namespace

FileLocation MailboxStorage::DatabasePath(const FileLocation& mailboxFolder) {
  return Below(mailboxFolder, {kDatabaseName});
}

FileLocation MailboxStorage::FilesFolder(const FileLocation& mailboxFolder) {
  return Below(mailboxFolder, {kFilesFolderName});
}

FileLocation MailboxStorage::FilePath(const FileLocation& mailboxFolder,
                                      const OpenSSLHashValue& digest) {
  // A named local, so its strings outlive the texts that TextOf makes from them.
  const FileNameParts parts = PartsOf(digest);
  return Below(FilesFolder(mailboxFolder), {TextOf(parts.first), TextOf(parts.second), TextOf(parts.whole)});
}

CopiedUString<UTF8> MailboxStorage::FileURL(const URLInfo& parentURL,
                                            const OpenSSLHashValue& digest) {
  const FileNameParts parts = PartsOf(digest);
  return ParentURLWithPath(parentURL,
                           {kMailboxSegment, kFilesFolderName, TextOf(parts.first),
                            TextOf(parts.second), TextOf(parts.whole)});
}

FileLocation MailboxStorage::CertificatesFolder(const FileLocation& mailboxFolder) {
  return Below(mailboxFolder, {kCertificatesFolderName});
}

FileLocation MailboxStorage::CertificatePath(const FileLocation& mailboxFolder,
                                             std::uint32_t certificate) {
  // The string from CertificateName is a temporary that lives to the end of this full expression,
  // which covers the whole call to Below.
  return Below(CertificatesFolder(mailboxFolder), {TextOf(CertificateName(certificate))});
}

CopiedUString<UTF8> MailboxStorage::CertificateURL(const URLInfo& parentURL,
                                                   std::uint32_t certificate) {
  return ParentURLWithPath(parentURL,
                           {kMailboxSegment, kCertificatesFolderName,
                            TextOf(CertificateName(certificate))});
}

CopiedUString<UTF8> MailboxStorage::RequestURL(const URLInfo& parentURL) {
  return ParentURLWithPath(parentURL, {kRequestSegment});
}

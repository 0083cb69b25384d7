#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

class OpenSSLHashValue;
class URLInfo;

// The names of mailbox data: in the mailbox folder (the child "mailbox" of the web root) the
// database "Mailboxes.db", the folder "files" with each action file under the first two, then the
// third and fourth characters of its digest's lower-case hex text and then the whole text, and the
// folder "certificates" with each certificate as its number in decimal and ".crt". The parent
// keeps the same relative names, so the URLs of files and certificates on the parent are built
// from the parent URL with its scheme, user information, host and port, the path replaced by the
// same segments under "/mailbox", and no query or fragment.
// Nothing here touches the disk; folders are made by their users. Each name part is one file name
// (FileName: a reserved byte raises IllegalFileName, an empty or over-long part gives the empty
// name). Threads: pure functions.
class MailboxStorage {
 public:
  static FileLocation DatabasePath(const FileLocation& mailboxFolder);
  static FileLocation FilesFolder(const FileLocation& mailboxFolder);
  static FileLocation FilePath(const FileLocation& mailboxFolder, const OpenSSLHashValue& digest);
  static CopiedUString<UTF8> FileURL(const URLInfo& parentURL, const OpenSSLHashValue& digest);
  static FileLocation CertificatesFolder(const FileLocation& mailboxFolder);
  static FileLocation CertificatePath(const FileLocation& mailboxFolder, std::uint32_t certificate);
  static CopiedUString<UTF8> CertificateURL(const URLInfo& parentURL, std::uint32_t certificate);
  // The parent's "/mailbox-request".
  static CopiedUString<UTF8> RequestURL(const URLInfo& parentURL);
};

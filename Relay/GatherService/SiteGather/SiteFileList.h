#pragma once
#include <functional>
#include <memory>
#include <set>

#include "Shared/Portable/Vantreel/FileLists/STDFileList.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/OpenSSL/DigestAlgorithmListParser.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

class SiteMastheadLookup;
struct FileListHeaderSet;

// The reading of a site's signed file list and the check of a version's files against it, shared
// by the gather and the archived-site unpack.

// Reads the list file of the site under the policy of the site's masthead: a custom site's
// (CustomSiteSignaturePolicy, owner or user) or the file-list policy (administrators only, the
// operator number of an operator site), over the lookup's revocation store. The list and the
// header set are filled only when the list is read and accepted; the lookup's, the reader's and
// the policy's failures pass through (NotASignedMessage, NoAuthorizedSignature...). Requires
// OpenSSL start-up.
void ReadSignedSiteFileList(UText<UTF8> siteURL, const FileLocation& listFile, STDFileList& list,
                            FileListHeaderSet& headers, SiteMastheadLookup& lookup);

// The outcome of a check: complete when every listed file was found and had a usable hash; the
// files whose bytes differ from their listed hash (only meaningful when complete).
struct SiteFilesCheck {
  struct ByText {
    bool operator()(const FileLocation& a, const FileLocation& b) const noexcept {
      return a.Text().View() < b.Text().View();
    }
  };
  bool complete = false;
  std::set<FileLocation, ByText> corrupted;
};

// Where the file of an entry is.
using SiteFileLocator = std::function<FileLocation(const FileListEntry& entry)>;

// Checks every entry of the list in order: its file (by `locate`) must exist, and it must carry a
// hash of one of the allowed digests (the first of `allowed` it has) that AuthorizedDigestForHash
// accepts; a missing file or an unusable hash stops the check, not complete. A file whose hash
// differs is added to the corrupted set. Nothing is deleted. Hashing failures raise.
SiteFilesCheck CheckSiteFiles(const STDFileList& list, const SiteFileLocator& locate,
                              const DigestAlgorithmList& allowed);

// The names at the top of a version folder that only the relay writes: the signed list as the
// parent sent it ("__sdirlistc") and expanded ("__sdirlist"), and the full-site archive
// ("__fullsite"). No entry of a list or of an archive ever takes their place. Byte for byte.
bool IsReservedVersionFileName(UText<UTF8> name) noexcept;

// The locator of a version folder: the folder joined with URLFileName(entry URL), never outside
// the folder. An entry that would land on a reserved name at the top of the folder is given the
// folder itself, as an entry whose URL names no file is, which no check or copy ever accepts.
SiteFileLocator SiteFolderLocator(const FileLocation& folder);

// The percent-decoded last segment of the URL's path; "" when the path ends in "/".
CopiedUString<UTF8> URLFileName(UText<UTF8> url);

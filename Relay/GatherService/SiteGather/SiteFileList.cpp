/*
 * Picks a signature policy by the kind of site to read its signed file list, and compares files on
 * disk with the hashes such a list carries. CheckSiteFiles walks the entries and asks a locator
 * where each file lies; SiteFolderLocator makes one that takes the name from the entry's URL. The
 * only thing shared is the constant table of reserved names.
 */
#include "Relay/GatherService/SiteGather/SiteFileList.h"

#include "Relay/Interfaces/SiteMastheadLookup.h"
#include "Relay/SiteNames/GatherSiteURL.h"
#include "Shared/Portable/Vantreel/FileLists/FileListHeaderSet.h"
#include "Shared/Portable/Vantreel/FileLists/ReadFileList.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/PathComponents.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/HTTP/URLPathComponentIterator.h"
#include "Shared/Portable/Vantreel/HTTP/URLTextCoding.h"
#include "Shared/Portable/Vantreel/OpenSSL/AuthorizedDigestAlgorithms.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/CustomSiteSignaturePolicy.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/FileListSignaturePolicy.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/SignatureVerificationState.h"

void ReadSignedSiteFileList(UText<UTF8> siteURL, const FileLocation& listFile, STDFileList& list,
                            FileListHeaderSet& headers, SiteMastheadLookup& lookup) {
  const GatherSiteURL site(siteURL);
  // Held to the end of the function, because both policies are given the object it points to.
  const std::shared_ptr<const SignatureVerificationState> masthead =
      lookup.FindSiteMasthead(siteURL);
  if (site.IsCustomSite()) {
    CustomSiteSignaturePolicy policy(lookup.Revocations(), *masthead, site.SiteName(),
                                     CustomSiteSignaturePolicy::kOwnerOrUser);
    ReadSignedFileList(listFile, 0, list, policy, &headers);
    return;
  }
  // Zero stands for no operator: operator site 3 gives the policy 3 and true, another site that is
  // not custom gives 0 and false.
  const std::int32_t operatorNumber =
      site.IsOperatorSite() ? static_cast<std::int32_t>(site.OperatorSiteNumber()) : 0;
  FileListSignaturePolicy policy(lookup.Revocations(), true, operatorNumber, operatorNumber != 0,
                                 false, UText<UTF8>());
  policy.SetMastheadSignatures(*masthead);
  ReadSignedFileList(listFile, 0, list, policy, &headers);
}

SiteFilesCheck CheckSiteFiles(const STDFileList& list, const SiteFileLocator& locate,
                              const DigestAlgorithmList& allowed) {
  SiteFilesCheck check;
  for (const FileListEntry& entry : list.Entries()) {
    const FileLocation file = locate(entry);
    FileItem item;
    if (!item.Find(file) || item.IsDirectory()) {
      // Files that differed before this point stay in the set, so callers must look at complete
      // first. Refusing directories is also what rejects an entry the folder locator answered with
      // the folder itself.
      return check;
    }
    const OpenSSLHashValue* const listed = SelectPreferredHash(allowed, entry.digests);
    const EVP_MD* const digest = listed == nullptr ? nullptr : AuthorizedDigestForHash(*listed);
    if (digest == nullptr) {
      return check;
    }
    if (!(ComputeOpenSSLHash(file, digest) == *listed)) {
      check.corrupted.insert(file);
    }
  }
  // An empty list gets here too and counts as complete with nothing corrupted.
  check.complete = true;
  return check;
}

namespace {

constexpr UText<UTF8> kReservedVersionFileNames[] = {"__sdirlist", "__sdirlistc", "__fullsite"};

}  // namespace

bool IsReservedVersionFileName(UText<UTF8> name) noexcept {
  for (const UText<UTF8> reserved : kReservedVersionFileNames) {
    if (name == reserved) {
      return true;
    }
  }
  return false;
}

SiteFileLocator SiteFolderLocator(const FileLocation& folder) {
  return [folder](const FileListEntry& entry) {
    // The name is decoded before the join, so "%5F%5Fsdirlist" becomes "__sdirlist" and is caught
    // by the comparison below.
    const FileLocation location = AppendRelativePath(folder, URLFileName(entry.url.Text()).Text());
    for (const UText<UTF8> reserved : kReservedVersionFileNames) {
      if (location == FileLocation(folder, reserved)) {
        return folder;
      }
    }
    return location;
  };
}

CopiedUString<UTF8> URLFileName(UText<UTF8> url) {
  const URLInfo info(url);
  if (!info.HasPath()) {
    return CopiedUString<UTF8>();
  }
  const URLPathComponentIterator last = URLPathComponentIterator::FromLast(info.Path());
  if (last.IsAtEnd()) {
    return CopiedUString<UTF8>();
  }
  // Decoding comes after the path is split, so "b%20c.txt" gives "b c.txt" and an escaped slash
  // does not start a new segment.
  return URLDecodeText(last.Current().Segment());
}

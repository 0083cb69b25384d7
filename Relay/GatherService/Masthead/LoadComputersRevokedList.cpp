/*
 * Feeds a gathered revocation list into the revocation store. Two checks come first, the site's
 * file list and then the gathered folder, so that the list is parsed and the masthead read only
 * when there is something to add. The masthead is verified over the same store before the new list
 * enters it, and its accepted chains then supply the candidate issuers.
 */
#include "Relay/GatherService/Masthead/LoadComputersRevokedList.h"

#include "Relay/GatherService/Masthead/ActionSiteMastheadPath.h"
#include "Relay/GatherService/Masthead/MastheadRecord.h"
#include "Relay/GatherService/Masthead/MastheadSignaturePolicy.h"
#include "Relay/GatherService/Masthead/ReadMastheadFile.h"
#include "Shared/Portable/Vantreel/FileLists/STDFileList.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/OpenSSL/AutoX509Stack.h"
#include "Shared/Portable/Vantreel/OpenSSL/ReadComputersRevokedCRL.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStore.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/SignatureVerificationState.h"
#include "Shared/Portable/Vantreel/Platform/ClientDataDirectoryNames.h"

void LoadComputersRevokedList(const STDFileList& list, const FileLocation& siteFolder,
                              RevocationStore& revocations) {
  if (list.FindEntry(kComputersRevokedFileName) == nullptr) {
    return;
  }
  const FileLocation file = siteFolder.Child(FileName(kComputersRevokedFileName));
  // The item serves only as an existence test; nothing is taken from it afterwards.
  FileItem item;
  if (!item.Find(file)) {
    return;
  }
  const AutoX509_CRL crl = ReadComputersRevokedCRL(file);

  MastheadRecord masthead;
  ReadMastheadFile(masthead, ActionSiteMastheadPath(), kActionSiteMastheadKinds, revocations);
  // Certificates of all accepted chains go into one stack, which stays empty when no chain was
  // accepted.
  AutoX509Stack issuers = NewX509Stack();
  for (const stack_st_X509* chain : masthead.Signatures().AcceptedChains()) {
    issuers.PushAll(chain);
  }
  revocations.AddCRL(crl.Get(), issuers.Get());
}

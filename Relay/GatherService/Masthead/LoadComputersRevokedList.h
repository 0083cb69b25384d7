#pragma once
#include "Shared/Portable/Vantreel/Files/FileLocation.h"

class RevocationStore;
class STDFileList;

// After a gather of the action site: when the site's file list names "ComputersRevoked.crl" and
// that file in the gathered folder can be found, its CRL (ReadComputersRevokedCRL: an unreadable
// one becomes an empty CRL, which no issuer signs) is added to the revocation store with the
// certificates of the action-site masthead's accepted chains as its candidate issuers (the
// masthead read and verified with kinds 6 over the same store). Nothing happens otherwise.
// Failures of reading the masthead pass. Requires OpenSSL start-up. Threads: any thread.
void LoadComputersRevokedList(const STDFileList& list, const FileLocation& siteFolder,
                              RevocationStore& revocations);

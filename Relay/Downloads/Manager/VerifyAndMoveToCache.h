#pragma once
#include <cstddef>
#include <optional>

#include "Relay/Downloads/Targets/DownloadRequestTarget.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"

class DownloadCache;
class DownloadState;

// The last step of a successful indexed or dynamic download: checks the finished file against
// every requested digest (a dynamic target's whole list; an indexed download's digest stored in
// the download state, when there is one), each with its own algorithm, then against the expected
// size (the dynamic target's, or the one stored for the indexed download), digests first. For an
// indexed download it then stores the digest of the preferred algorithm of the process's download
// list (sha256 when that is the last usable name, else sha1) and the actual size. Last the cache
// takes the file under its SHA-1 name.
// The file is read once: one pass computes sha1, sha256 and every other requested algorithm, less
// the one the transfer computed already (`transferDigest`, absent for resumed transfers, copies and
// plug-in downloads).
// Failures: a URL request is a requirement failure ("!target.IsURLRequest()"); a mismatch deletes
// the file (a failed deletion is ignored) and raises DownloadHashFailure or DownloadSizeFailure; a
// digest that cannot be computed (md5 where the crypto library refuses it), the file's, the
// state's and the cache's failures pass through and leave the file where it is. Nothing is
// recorded before every check has passed. `fileReads`, when given, counts each read of the file
// for its digests. Threads: the manager's round thread.
void VerifyAndMoveToCache(const DownloadRequestTarget& target, const FileLocation& file,
                          DownloadState& state, DownloadCache& cache,
                          const std::optional<OpenSSLHashValue>& transferDigest,
                          std::size_t* fileReads = nullptr);

#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/FileLists/STDFileTransform.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"

// One file of a file list (STDFileList::Entry): its kind ("FILE", "NONCLIENTFILE",
// "NONCLIENTFILEPATH" or any other text, which no STDFileList keeps), where it lies and where it is
// fetched, its size, time and digests, the many-versions in which it was created and last modified,
// and, for files agents receive transformed, the transformed size, digests and transform.
// Copied and moved by value. Threads: a plain value.
struct FileListEntry {
  FileListEntry() = default;
  // The fields given; the name text goes through SetName after the kind is set.
  FileListEntry(UText<UTF8> kind, UText<UTF8> url, UText<UTF8> nameText, Time modified,
                std::uint64_t size, std::vector<OpenSSLHashValue> digests,
                const ManyVersion& creationVersions, const ManyVersion& modificationVersions,
                UText<UTF8> haURLName);

  // Splits a name text at its last "/" or "\": the rest is the file name (FileName's rules: an
  // empty name for an empty text; "." or ".." and a reserved byte, NUL included, refused). A
  // "NONCLIENTFILEPATH" entry keeps the part before as its directory path, normalised so that it
  // never climbs above the site ("." and ".." resolved, empty components dropped, "/" and "\"
  // both separating) and written with "/" after every component ("..%2F..%2Fx%2Ff" decoded gives
  // "x/"); each component is checked as a file name (a reserved byte or one over 256 bytes
  // refused). Every other kind drops it. A refused name raises IllegalListedFileNameReserved
  // ("." or "..") or IllegalListedFileName, the expected forms of the file layer's failures.
  void SetName(UText<UTF8> nameText);

  AutoUString<UTF8> kind;
  AutoUString<UTF8> directoryPath;
  AutoUString<UTF8> haURLName;
  FileName fileName;
  Time modified = 0;
  AutoUString<UTF8> url;
  std::uint64_t size = 0;
  std::vector<OpenSSLHashValue> digests;
  ManyVersion creationVersions;
  ManyVersion modificationVersions;
  std::string encryptedData;
  std::uint64_t agentSize = 0;
  std::vector<OpenSSLHashValue> agentDigests;
  STDFileTransform transform;
};

// The entry kinds.
inline constexpr char kFileEntryKind[] = "FILE";
inline constexpr char kNonClientFileEntryKind[] = "NONCLIENTFILE";
inline constexpr char kNonClientFilePathEntryKind[] = "NONCLIENTFILEPATH";

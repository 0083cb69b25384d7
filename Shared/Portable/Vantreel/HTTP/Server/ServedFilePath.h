#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Where a URL path leads below the server root, or the status that refuses it.
struct ServedFilePath {
  // 0 when resolved; else 400 or 404, to answer with that error page.
  std::int32_t status = 0;
  // The root with the names appended.
  FileLocation location;
  // The decoded path components below the root, in order.
  std::vector<FileName> names;
};

// Resolves the raw (percent-encoded) URL path below the root, segment by segment
// (URLPathComponentIterator): each segment is percent-decoded; when the bytes are well-formed UTF-8
// they name the entry, unless nothing of that name exists (for the last segment: no file that is
// not a directory) and the character set is not UTF-8, in which case the segment is decoded again
// and converted from that character set. Empty and "." segments stay where they are. Refusals:
// - 400: a segment that decodes to ".." or to a text holding "/" or "\", a segment that is not
//   UTF-8 while the character set is, and any failure of decoding (an unknown character set);
// - 404: a path that ends in "/" or in a "." segment, which names a folder ("/a/file.txt/" too);
//   a name the file layer refuses (NUL, control and reserved bytes, over 256 bytes); a path
//   not strictly below one of the published folders (components compared exactly); any component
//   ending ".db", ".db-journal", ".db-wal" or ".db-shm" (ignoring ASCII case), so that no database
//   is served even inside a published tree.
// - 404: with a character set other than UTF-8, a segment that names nothing in either decoding
//   (the walk then makes no more lookups: at most two per segment up to the first missing one);
//   a path of PATH_MAX bytes or more.
// Only lookups happen here (to choose a segment's decoding, never with UTF-8); nothing is opened,
// and the work grows linearly with the path.
// Threads: any; reads the file system.
ServedFilePath ResolveServedFilePath(const FileLocation& root, UText<UTF8> urlPath,
                                     UText<UTF8> characterSet,
                                     std::span<const CopiedUString<UTF8>> publishedFolders);

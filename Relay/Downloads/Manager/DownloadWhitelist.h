#pragma once
#include <vector>

#include "Shared/Portable/Vantreel/Charsets/CharacterSetNames.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Values/CharsetRegex.h"

// The download whitelist: one regular expression per line of "DownloadWhitelist.txt", in the order
// of the lines. Every line is an expression, an empty one included (it matches only the empty
// URL); there are no comments and no trimming. A URL passes when one expression matches the whole
// URL text. The file is read in the system default character set and the expressions work in the
// content-file character set (both from the names given at construction). The caller asks Matches
// only while a whitelist file is loaded: a missing file restricts nothing.
// Threads: one thread at a time (the download manager's round thread); Matches keeps the converted
// subject in each expression.
class DownloadWhitelist {
 public:
  explicit DownloadWhitelist(const CharacterSetNames& characterSets)
      : characterSets_(characterSets) {}

  // Removes every expression.
  void Clear() noexcept { expressions_.clear(); }

  // Appends the expressions of the file's lines, read by FileLineReader. A missing file adds
  // nothing. A line that does not compile (as a Perl-syntax, case-sensitive expression) is logged
  // on "critical" as "Discarding bad regex in DownloadWhitelist (line N): <line>" and skipped.
  // Failures of opening or reading the file leave here (FileError, the conversion's
  // CharacterSetResult); the lines read before them stay in the list.
  void Load(const FileLocation& location);

  // True when some expression matches the entire URL; false for an empty list. Raises nothing: a
  // URL that is not valid UTF-8, or a match the regex library abandons, counts as no match and is
  // logged on "debug" as "DownloadWhitelist: cannot match URL <url>: <message>".
  bool Matches(UText<UTF8> url) noexcept;

  std::size_t ExpressionCountForTest() const noexcept { return expressions_.size(); }

 private:
  const CharacterSetNames characterSets_;
  std::vector<CharsetRegex> expressions_;
};

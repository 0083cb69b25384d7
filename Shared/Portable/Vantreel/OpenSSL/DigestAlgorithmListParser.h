#pragma once
#include <vector>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// An ordered list of digest names as a masthead header gives them ("sha256; sha1").
using DigestAlgorithmList = std::vector<CopiedUString<UTF8>>;

// The parser of the masthead's digest lists ("x-plomet-site-download-hash-algorithms",
// "x-plomet-site-signature-hash-algorithms"). Threads: a pure function.
class DigestAlgorithmListParser {
 public:
  // The names separated by ";": the text trimmed of whitespace; each name is the text up to the
  // next ";" without its trailing blanks; after a ";" the rest is trimmed again. Empty names are
  // kept ("sha256;;sha1" gives three names), nothing after a last ";" adds none, and names are not
  // checked.
  static DigestAlgorithmList Parse(UText<UTF8> text);
};

// Same length, and the names at each position give the same DigestNIDFromName (two unknown names
// count as equal).
bool SameDigestAlgorithmLists(const DigestAlgorithmList& a, const DigestAlgorithmList& b);
// Appends a copy of a known name; InvalidHashAlgorithmName ("Invalid hash algorithm name ({name})")
// for one that DigestNIDFromName does not know.
void AppendDigestAlgorithmName(DigestAlgorithmList& list, UText<UTF8> name);

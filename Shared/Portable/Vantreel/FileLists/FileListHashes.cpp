/*
 * Reads digest fields into a list of hash values and answers questions about such lists by plain
 * scans. One value per algorithm is a rule that only the check in AddHashInfo keeps.
 */
#include "Shared/Portable/Vantreel/FileLists/FileListHashes.h"

#include <algorithm>
#include <string>

#include "Shared/Portable/Vantreel/Data/HexFilters.h"
#include "Shared/Portable/Vantreel/FileLists/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/Text/TextSearch.h"

void AddHashInfo(UText<UTF8> text, std::vector<OpenSSLHashValue>& list) {
  const std::vector<UText<UTF8>> pieces = SplitText(text, ",", true);
  if (pieces.size() != 2 || pieces[0].IsEmpty() || pieces[1].IsEmpty()) {
    throw BadHashInfo();
  }
  // Decoding comes before the name lookup, so a malformed digest raises even when its algorithm is
  // unknown.
  const std::string digest = HexDecode(pieces[1]);
  const std::int32_t nid = DigestNIDFromName(pieces[0]);
  if (nid == 0) {
    return;
  }
  const bool known = std::any_of(list.begin(), list.end(), [nid](const OpenSSLHashValue& value) {
    return value.AlgorithmNID() == nid;
  });
  if (!known) {
    list.emplace_back(UText<UTF8>(digest), nid);
  }
}

bool HashListHasSHA1(const std::vector<OpenSSLHashValue>& list) noexcept {
  return std::any_of(list.begin(), list.end(), [](const OpenSSLHashValue& value) {
    return value.AlgorithmNID() == kSHA1NID;
  });
}

bool HashListsEqual(const std::vector<OpenSSLHashValue>& a,
                    const std::vector<OpenSSLHashValue>& b) noexcept {
  // The sizes are compared first because this form of std::equal reads as many values from b as a
  // holds.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

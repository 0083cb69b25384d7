// Digest names from the masthead and from signed messages: the digest lists of the masthead's
// headers (DigestAlgorithmListParser), the "micalg" parameter (HashAlgorithmReceiver, written in
// blocks of a size the input chooses) and each name on its own (DigestNIDFromName).
#include <cstdint>
#include <string_view>

#include "Shared/Portable/Vantreel/OpenSSL/DigestAlgorithmListParser.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmReceiver.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmSet.h"
#include "fuzz/FuzzSupport.h"

namespace {

bool IsDigestNID(std::int32_t nid) {
  return nid == 0 || nid == 4 || nid == 64 || (nid >= 672 && nid <= 675);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::size_t block = input.TakeByte() % 8 + 1;
  const std::string_view text = input.Rest();
  const UText<UTF8> bytes(text.data(), text.data() + text.size());

  FUZZ_CHECK(IsDigestNID(DigestNIDFromName(bytes)));
  const DigestAlgorithmList list = DigestAlgorithmListParser::Parse(bytes);
  for (const CopiedUString<UTF8>& name : list) {
    FUZZ_CHECK(IsDigestNID(DigestNIDFromName(name)));
  }
  FUZZ_CHECK(SameDigestAlgorithmLists(list, list));

  // An over-long name is cut, never a failure.
  HashAlgorithmSet whole;
  HashAlgorithmReceiver wholeReceiver(whole);
  wholeReceiver.Begin();
  wholeReceiver.Write(text.data(), text.data() + text.size());
  wholeReceiver.End();
  HashAlgorithmSet pieces;
  HashAlgorithmReceiver piecesReceiver(pieces);
  piecesReceiver.Begin();
  for (std::size_t at = 0; at < text.size(); at += block) {
    const std::string_view piece = text.substr(at, block);
    piecesReceiver.Write(piece.data(), piece.data() + piece.size());
  }
  piecesReceiver.End();
  FUZZ_CHECK(whole == pieces);
  return 0;
}

/*
 * Decodes Base64 credentials in one pass into a wiped buffer and splits the result at its first
 * colon into user and password.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/BasicAuthorization.h"

#include <algorithm>

#include "Shared/Portable/Vantreel/Data/Base64Filters.h"

std::optional<BasicCredentials> ParseBasicAuthorization(UText<UTF8> credentials) {
  // Three bytes per four characters at most, and the decoder stops only when the room is full.
  WipedByteVector decoded(credentials.Length() / 4 * 3 + 3);
  Base64Decoder decoder;
  ConstByteRange input(credentials);
  MutableByteRange output(decoded.data(), decoded.data() + decoded.size());
  decoder.Filter(input, output);
  // The filter moves output.position past the last byte written; without this cut the unused room
  // would count as part of the password.
  decoded.resize(static_cast<std::size_t>(output.position - decoded.data()));

  const WipedByteVector::const_iterator colon = std::find(decoded.cbegin(), decoded.cend(), ':');
  if (colon == decoded.cend()) {
    return std::nullopt;
  }
  BasicCredentials result;
  result.user = UText<UTF8>(decoded.data(), decoded.data() + (colon - decoded.cbegin()));
  result.password.assign(colon + 1, decoded.cend());
  return result;
}

#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "Shared/Portable/Vantreel/Data/DataReader.h"
#include "Shared/Portable/Vantreel/Data/DataWriter.h"
#include "Shared/Portable/Vantreel/Data/SharingPtr.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class JSONValue;
class JSONWriter;
class XMLWriter;

// A digest: up to 64 bytes and the NID of its algorithm (HashAlgorithmNames.h; 0 = none). The hash
// of every download, cached file, site file, mailbox and uploaded file, and of signed content.
// A plain value without heap storage, copied freely. Threads: a plain value.
class OpenSSLHashValue {
 public:
  static constexpr std::size_t kMaximumBytes = 64;

  // Empty, without algorithm.
  OpenSSLHashValue() noexcept = default;
  // The bytes of an algorithm. An NID outside the six raises OpenSSLBadHashValueAlgorithm; more
  // than 64 bytes give an empty value of that algorithm (no error).
  OpenSSLHashValue(UText<UTF8> bytes, std::int32_t nid);
  // The same with the NID of a name (DigestNIDFromName), so an unknown name raises
  // OpenSSLBadHashValueAlgorithm with NID 0.
  OpenSSLHashValue(UText<UTF8> bytes, UText<UTF8> algorithmName);
  // No bytes yet, of a checked algorithm.
  explicit OpenSSLHashValue(std::int32_t nid);

  // Equal bytes of the same algorithm, both non-empty with an algorithm: an empty value, or one
  // without algorithm, equals nothing, not even itself.
  friend bool operator==(const OpenSSLHashValue& a, const OpenSSLHashValue& b) noexcept;

  UText<UTF8> Bytes() const noexcept { return UText<UTF8>(bytes_, bytes_ + length_); }
  std::uint32_t Length() const noexcept { return length_; }
  bool IsEmpty() const noexcept { return length_ == 0; }
  // The NID, 0 when there is none.
  std::int32_t AlgorithmNID() const noexcept { return algorithm_; }
  // The NID; OpenSSLNoAlgorithm ("No algorithm specified in OpenSSLHashValue.") when there is
  // none.
  std::int32_t Algorithm() const;
  // "md5" ... "sha512"; InvalidHashAlgorithmNID without algorithm.
  UText<UTF8> AlgorithmName() const;
  // Two lower-case hexadecimal digits per byte; empty for an empty value.
  CopiedUString<UTF8> ToHex() const;
  std::string ToHexStdString() const;

  // The binary form (little-endian): for sha1 the length (u32) and the bytes; for the others
  // 0xFFFFFFFF, the length (u32), the bytes and the NID (i32). OpenSSLNoAlgorithm without
  // algorithm; the writer's failures pass through.
  void WriteBinary(DataWriter& writer) const;
  // Reads the binary form: FormatError for a length above 64, OpenSSLBadHashValueAlgorithm for an
  // NID of 0 or outside the six, NoMoreData for a stream that ends early.
  static OpenSSLHashValue ReadBinary(DataReader& reader);

 private:
  char bytes_[kMaximumBytes] = {};
  std::uint32_t length_ = 0;
  std::int32_t algorithm_ = 0;
};

// The bytes of the hexadecimal text (either case; InvalidHexDigit for anything else or an odd
// count) of the NID's algorithm.
OpenSSLHashValue HashValueFromHex(UText<UTF8> hex, std::int32_t nid);
// The same with the NID of a known name (OpenSSLBadHashValueAlgorithm otherwise).
OpenSSLHashValue HashValueFromHexAndName(UText<UTF8> hex, UText<UTF8> algorithmName);

// {"algorithm":"<name>","value":"<hex>"} through the writer (InvalidHashAlgorithmNID without
// algorithm).
void WriteHashValue(JSONWriter& writer, const OpenSSLHashValue& value);
// The value of such an object from a peer: NoSuchJSONValue or JSONTypeMismatch for a missing or
// non-text member, then the failures of HashValueFromHexAndName.
OpenSSLHashValue ReadHashValue(const SharingPtr<JSONValue>& object);
// Into the open element: the attribute "hashAlgorithm" with the name when the value has bytes and
// an algorithm, then the hexadecimal text as the element's text.
void WriteHashValueXML(XMLWriter& writer, const OpenSSLHashValue& value);

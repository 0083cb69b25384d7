/*
 * Holds a digest together with its algorithm and converts it to and from binary, hexadecimal, JSON
 * and XML forms. The constructors that take bytes delegate to the one that checks the NID, so the
 * readers, which end in those constructors, cannot produce a value of an unknown algorithm. The
 * text forms share ToHex for output and HashValueFromHex for input.
 */
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"

#include <cstring>

#include "Shared/Portable/Vantreel/Data/BinaryFields.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/HexFilters.h"
#include "Shared/Portable/Vantreel/JSON/JSONAccessors.h"
#include "Shared/Portable/Vantreel/JSON/JSONWriter.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/XML/XMLWriter.h"

namespace {

// Stands where the short form has its length. Lengths never exceed 64, so the two cannot be
// confused.
constexpr std::uint32_t kLongFormMarker = 0xFFFFFFFFu;

}  // namespace

OpenSSLHashValue::OpenSSLHashValue(std::int32_t nid) : algorithm_(nid) {
  if (!IsKnownHashAlgorithm(nid)) {
    throw OpenSSLBadHashValueAlgorithm(nid);
  }
}

OpenSSLHashValue::OpenSSLHashValue(UText<UTF8> bytes, std::int32_t nid) : OpenSSLHashValue(nid) {
  // The NID is already checked at this point. For longer input length_ keeps its default of 0,
  // which is what makes the value empty.
  if (bytes.Length() <= kMaximumBytes) {
    length_ = static_cast<std::uint32_t>(bytes.Length());
    // An empty text may have a null begin, which memcpy does not allow even for a count of 0.
    if (length_ != 0) {
      std::memcpy(bytes_, bytes.begin(), length_);
    }
  }
}

OpenSSLHashValue::OpenSSLHashValue(UText<UTF8> bytes, UText<UTF8> algorithmName)
    : OpenSSLHashValue(bytes, DigestNIDFromName(algorithmName)) {}

bool operator==(const OpenSSLHashValue& a, const OpenSSLHashValue& b) noexcept {
  // Testing only a is enough: equal algorithms and equal bytes carry both conditions over to b.
  return a.length_ != 0 && a.algorithm_ != 0 && a.algorithm_ == b.algorithm_ &&
         a.Bytes() == b.Bytes();
}

std::int32_t OpenSSLHashValue::Algorithm() const {
  if (algorithm_ == 0) {
    throw OpenSSLNoAlgorithm();
  }
  return algorithm_;
}

UText<UTF8> OpenSSLHashValue::AlgorithmName() const { return HashAlgorithmName(algorithm_); }

CopiedUString<UTF8> OpenSSLHashValue::ToHex() const {
  return CopiedUString<UTF8>(ToHexStdString());
}

std::string OpenSSLHashValue::ToHexStdString() const { return HexEncode(Bytes()); }

void OpenSSLHashValue::WriteBinary(DataWriter& writer) const {
  // Fetched before the first write, so a value without algorithm throws with nothing written. A
  // 20-byte sha1 value then takes 4 + 20 = 24 bytes, and a 32-byte sha256 value 4 + 4 + 32 + 4 =
  // 44.
  const std::int32_t nid = Algorithm();
  if (nid != kSHA1NID) {
    WriteUInt32(writer, kLongFormMarker);
  }
  WriteUInt32(writer, length_);
  writer.WriteBytes(Bytes());
  if (nid != kSHA1NID) {
    WriteInt32(writer, nid);
  }
}

OpenSSLHashValue OpenSSLHashValue::ReadBinary(DataReader& reader) {
  const std::uint32_t first = ReadUInt32(reader);
  // A first field of 20 is itself the length of a sha1 value; only the marker means that a
  // separate length and a trailing NID follow.
  const bool longForm = first == kLongFormMarker;
  const std::uint32_t length = longForm ? ReadUInt32(reader) : first;
  // Must come before the read, because the buffer below holds 64 bytes. A marker repeated as the
  // length is refused here too.
  if (length > kMaximumBytes) {
    throw FormatError();
  }
  char bytes[kMaximumBytes];
  reader.ReadExactly(bytes, bytes + length);
  const std::int32_t nid = longForm ? static_cast<std::int32_t>(ReadUInt32(reader)) : kSHA1NID;
  if (nid == 0) {
    throw OpenSSLBadHashValueAlgorithm(0);
  }
  return OpenSSLHashValue(UText<UTF8>(bytes, bytes + length), nid);
}

OpenSSLHashValue HashValueFromHex(UText<UTF8> hex, std::int32_t nid) {
  return OpenSSLHashValue(HexDecode(hex), nid);
}

OpenSSLHashValue HashValueFromHexAndName(UText<UTF8> hex, UText<UTF8> algorithmName) {
  return HashValueFromHex(hex, HashAlgorithmNIDFromName(algorithmName));
}

void WriteHashValue(JSONWriter& writer, const OpenSSLHashValue& value) {
  writer.BeginObject();
  writer.Key("algorithm");
  writer.String(value.AlgorithmName());
  writer.Key("value");
  writer.String(value.ToHex());
  writer.EndObject();
}

OpenSSLHashValue ReadHashValue(const SharingPtr<JSONValue>& object) {
  AutoUString<UTF8> algorithm;
  AutoUString<UTF8> hex;
  // Both members are fetched before either is interpreted, so a missing "value" is reported ahead
  // of an unknown algorithm name.
  GetJSONObjectMember(object, "algorithm", algorithm);
  GetJSONObjectMember(object, "value", hex);
  return HashValueFromHexAndName(hex, algorithm);
}

void WriteHashValueXML(XMLWriter& writer, const OpenSSLHashValue& value) {
  // Keeps AlgorithmName from throwing for a value without algorithm. An empty value of a known
  // algorithm also goes without the attribute and gets empty text.
  if (!value.IsEmpty() && value.AlgorithmNID() != 0) {
    writer.WriteAttribute("hashAlgorithm", value.AlgorithmName());
  }
  writer.WriteEscapedText(value.ToHex());
}

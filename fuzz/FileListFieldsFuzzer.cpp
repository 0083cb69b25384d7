// Two fields of file-list entries read from their own text: "hashinfo" (AddHashInfo) and the
// decoded "agent-transform" (ParseSTDFileTransform). Whatever the bytes: a digest list keeps at
// most one value per algorithm and never loses or changes one it held, and a digest added writes
// back as "name,hex" that adds the same value; a transform is one of the three types, a type 2
// carrying the bytes at their places, or the documented failure. The input is a byte (the digests
// the list already holds) and the text, read as both fields.
#include <algorithm>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/FileLists/Errors.h"
#include "Shared/Portable/Vantreel/FileLists/FileListHashes.h"
#include "Shared/Portable/Vantreel/FileLists/STDFileTransform.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "fuzz/FuzzStreams.h"

namespace {

bool SameValue(const OpenSSLHashValue& a, const OpenSSLHashValue& b) {
  return a.AlgorithmNID() == b.AlgorithmNID() && a.Bytes() == b.Bytes();
}

void CheckHashInfo(std::uint8_t choice, std::string_view text) {
  std::vector<OpenSSLHashValue> list;
  if (choice & 1) {
    list.emplace_back(UText<UTF8>("0123456789abcdefghij"), kSHA1NID);
  }
  if (choice & 2) {
    list.emplace_back(UText<UTF8>("0123456789abcdef0123456789abcdef"), kSHA256NID);
  }
  const std::vector<OpenSSLHashValue> before = list;
  if (!FuzzExpecting<BadHashInfo, InvalidHexDigit>([&] { AddHashInfo(FuzzText(text), list); })) {
    FUZZ_CHECK(list.size() == before.size());
    return;
  }
  FUZZ_CHECK(list.size() == before.size() || list.size() == before.size() + 1);
  for (std::size_t i = 0; i < before.size(); ++i) {
    FUZZ_CHECK(SameValue(list[i], before[i]));
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    for (std::size_t j = i + 1; j < list.size(); ++j) {
      FUZZ_CHECK(list[i].AlgorithmNID() != list[j].AlgorithmNID());
    }
  }
  if (list.size() == before.size()) {
    return;
  }
  const OpenSSLHashValue& added = list.back();
  FUZZ_CHECK(added.Length() <= OpenSSLHashValue::kMaximumBytes);
  const std::string written =
      added.AlgorithmName().StdString() + "," + (added.IsEmpty() ? "00" : added.ToHexStdString());
  std::vector<OpenSSLHashValue> again;
  AddHashInfo(FuzzText(written), again);
  FUZZ_CHECK(again.size() == 1 && again[0].AlgorithmNID() == added.AlgorithmNID());
  FUZZ_CHECK(added.IsEmpty() || SameValue(again[0], added));
}

void CheckTransform(std::string_view bytes) {
  STDFileTransform transform;
  if (!FuzzExpecting<InvalidSTDFileTransform>(
          [&] { transform = ParseSTDFileTransform(FuzzText(bytes)); })) {
    const bool typeTwoTooShort = bytes.size() >= 2 && bytes[1] == 2 && bytes.size() < 50;
    FUZZ_CHECK(bytes.empty() || bytes[0] != 0 || bytes.size() < 2 || typeTwoTooShort ||
               static_cast<std::uint8_t>(bytes[1]) > 2);
    return;
  }
  FUZZ_CHECK(bytes.size() >= 2 && bytes[0] == 0 &&
             transform.type == static_cast<std::uint8_t>(bytes[1]));
  if (transform.type == 2) {
    FUZZ_CHECK(transform.initializationVector == bytes.substr(2, 16));
    FUZZ_CHECK(transform.key == bytes.substr(18, 32) && transform.key.size() == 32);
  } else {
    FUZZ_CHECK(transform.type <= 1);
    FUZZ_CHECK(transform.initializationVector.empty() && transform.key.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t choice = input.TakeByte();
  CheckHashInfo(choice, input.Rest());
  CheckTransform(input.Rest());
  return 0;
}

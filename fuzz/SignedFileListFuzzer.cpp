// Signed file-list documents from the parent (ReadSignedFileList's chain): the bytes written into
// a FileListDocumentReader made with a policy that accepts every chain to the test root. With the
// first byte odd the rest is the document as it stands; even, the rest (its line breaks made CR
// LF) is a list entity that the target signs first, and then the signed document must read the
// same with its signature checked as without (a valid signature never changes what is read).
#include <cstdint>
#include <string>

#include <memory>

#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/FileLists/FileListDocumentReader.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/Text/Errors.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"
#include "fuzz/FuzzSignatures.h"
#include "fuzz/FuzzSupport.h"

namespace {

// The document read with or without the policy; the list's version and entry count, or "-" when
// a documented failure ended the reading.
std::string Read(const std::string& document, SignatureAcceptancePolicy* policy) {
  STDFileList list(false);
  const auto reader = policy != nullptr
                          ? std::make_unique<FileListDocumentReader>(list, 0, *policy, nullptr)
                          : std::make_unique<FileListDocumentReader>(list, 0, nullptr);
  // Bad input raises expected failures, and the documented dumpable ones of the header text
  // (ConstDataCapacityExceeded), names (IllegalFileName...), "micalg" (DataOverflow) and
  // libcrypto.
  const bool read = FuzzExpecting<NonDumpableException, DataOverflow, ConstDataCapacityExceeded,
                                  IllegalFileName, IllegalFileNameReserved, OpenSSLError>([&] {
    reader->Begin();
    reader->Write(document.data(), document.data() + document.size());
    reader->End();
  });
  return read ? std::to_string(list.Version()) + " " + std::to_string(list.Entries().size()) : "-";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FuzzAcceptEveryChainPolicy* const policy = new FuzzAcceptEveryChainPolicy;
  FuzzInput input(data, size);
  const bool asItStands = input.TakeByte() % 2 == 1;
  if (asItStands) {
    Read(std::string(input.Rest()), policy);
  } else {
    const std::string message = FuzzSignedMessage(FuzzCanonicalLines(std::string(input.Rest())));
    FUZZ_CHECK(Read(message, policy) == Read(message, nullptr));
  }
  return 0;
}

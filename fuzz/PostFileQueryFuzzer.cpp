// The query of a file-upload chunk as the post-file plug-in reads it: only the request's own
// failure texts and the failures of its numbers, digests and file names may stop it. Whatever the
// bytes, a parsed chunk is a non-empty range, its digest key is lower-case hexadecimal of at most
// 64 bytes, a target name is one path component, and a chunk that passes validation lies within
// its total.
#include <string_view>

#include "Relay/ReportUpload/Uploads/Errors.h"
#include "Relay/ReportUpload/Uploads/UploadRequest.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const UText<UTF8> query(reinterpret_cast<const char*>(data),
                          reinterpret_cast<const char*>(data) + size);
  UploadRequest request;
  const bool parsed =
      FuzzExpecting<UploadRequestError, NotANumeral, NumeralTooLarge, InvalidHexDigit,
                    IllegalFileName, IllegalFileNameReserved>(
          [&] { request = ParseUploadRequest(query); });
  if (!parsed) {
    return 0;
  }
  FUZZ_CHECK(request.start < request.end);
  const CopiedUString<UTF8> digestKey = request.DigestKey();
  const std::string_view key = digestKey.Text().View();
  FUZZ_CHECK(key.size() <= 128 && key.size() % 2 == 0);
  FUZZ_CHECK(key.find_first_not_of("0123456789abcdef") == std::string_view::npos);
  const std::string_view name = request.targetName.Text().View();
  FUZZ_CHECK(name.size() <= 256 && name.find('/') == std::string_view::npos && name != "." &&
             name != "..");
  if (FuzzExpecting<UploadRequestError>([&] { request.Validate(); })) {
    FUZZ_CHECK(!key.empty() && request.total != 0 && request.end <= request.total);
  }
  return 0;
}

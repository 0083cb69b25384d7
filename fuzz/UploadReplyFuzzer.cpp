// The parent's answer to one chunk as the upload manager reads it: the "x-vyd-upload-result"
// value and the answer's text. Nothing may escape either reader. Whatever the bytes, only a value
// starting with "Success=" (any case) is accepted or refused for a missing comma, and a refused
// answer's status is never empty and never starts or ends with white space. The input is the
// header value, a NUL byte and the answer's text.
#include <string_view>

#include "Relay/ReportUpload/Uploads/UploadResult.h"
#include "fuzz/FuzzSupport.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::string_view value = input.TakeUntil('\0');
  const std::string_view text = input.Rest();
  UploadResult result;
  FUZZ_CHECK(FuzzExpecting<>([&] { result = ReadUploadResult(UText<UTF8>(value)); }));
  bool success = value.size() >= 8;
  for (std::size_t i = 0; success && i < 8; ++i) {
    const char c = value[i] >= 'A' && value[i] <= 'Z' ? static_cast<char>(value[i] + 32) : value[i];
    success = c == "success="[i];
  }
  FUZZ_CHECK(success == (result.kind != UploadResult::Kind::kNotSuccess));
  if (result.kind != UploadResult::Kind::kAccepted) {
    FUZZ_CHECK(result.position == 0 && result.rate == 0 && result.chunkLimit == 0);
  }
  CopiedUString<UTF8> status;
  FUZZ_CHECK(FuzzExpecting<>([&] { status = RefusedChunkStatus(UText<UTF8>(text)); }));
  const std::string_view shown = status.Text().View();
  FUZZ_CHECK(!shown.empty() && !IsBlank(shown.front()) && !IsBlank(shown.back()));
  return 0;
}

#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The parent's answer to one chunk, as the upload manager reads it: the value of its
// "x-vyd-upload-result" header, "Success={fileSize},{throttlePerFile},{chunkSize}" ("Success=" in
// any case). Each field is the first run of decimal digits after its comma (0 when there is none
// or it does not fit: 64 bits for the first two, 32 for the chunk size). Threads: a plain value.
struct UploadResult {
  enum class Kind { kAccepted, kNotSuccess, kNoFirstComma, kNoSecondComma };

  Kind kind = Kind::kNotSuccess;
  std::uint64_t position = 0;
  std::uint64_t rate = 0;
  std::uint32_t chunkLimit = 0;
};

UploadResult ReadUploadResult(UText<UTF8> value);

// The status of a refused chunk whose answer has no "Success=" value: the answer's text with white
// space trimmed at both ends, or "Error: invalid or missing result header in server response"
// when nothing is left.
CopiedUString<UTF8> RefusedChunkStatus(UText<UTF8> answerText);

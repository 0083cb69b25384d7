// Part bodies decoded by their Content-Transfer-Encoding (SelectTransferDecoding behind a
// LineMaker): quoted-printable, base64 and any other name. Whatever the bytes: the same bytes at
// any block size, equal to a decoder written line by line from the rules (lines parted at CR LF,
// LF CR, CR or LF, joined by CR LF; "=" and two hexadecimal digits are a byte, any other "=" stays;
// blanks written at a line's end are dropped, beyond the 80 held; base64 skips every byte outside
// its alphabet). The input is a byte (block size, encoding) and the body.
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/LineMaker.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/QuotedPrintableLineMaker.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/SelectTransferDecoding.h"
#include "fuzz/FuzzStreams.h"

namespace {

std::string Decode(UText<UTF8> name, std::string_view body, std::size_t block) {
  std::string bytes;
  StringReceiver output(bytes);
  TransferDecodingStages stages;
  LineMaker lines(SelectTransferDecoding(name, output, stages));
  WriteInBlocks(lines, body, block);
  return bytes;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// One quoted-printable line: the escapes decoded; of the blanks written at its end (after its last
// other byte or escape) only the first groups of 80 are kept, the last 1 to 80 dropped.
std::string DecodeQuotedPrintableLine(std::string_view line) {
  std::size_t trailing = 0;
  while (trailing < line.size() && IsBlank(line[line.size() - 1 - trailing])) {
    ++trailing;
  }
  const std::size_t kept = trailing == 0 ? 0 : (trailing - 1) / 80 * 80;
  const std::string_view text = line.substr(0, line.size() - trailing);
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      bytes += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  bytes.append(line.substr(text.size(), kept));
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t choice = input.TakeByte();
  const std::size_t block = choice % 16 + 1;
  static const char* const kNames[] = {"quoted-printable", "base64", "7bit", "BASE64"};
  const UText<UTF8> name(kNames[choice >> 4 & 3]);
  const std::string_view body = input.Rest();

  const std::string decoded = Decode(name, body, body.size() + 1);
  FUZZ_CHECK(Decode(name, body, block) == decoded);
  FUZZ_CHECK(Decode(name, body, 1) == decoded);

  std::string expected;
  if (name == UText<UTF8>("base64")) {
    expected = DecodeBase64ByTheAlphabet(body);
  } else {
    const bool quotedPrintable = name == UText<UTF8>("quoted-printable");
    bool first = true;
    for (const FuzzLine& cut : CutLines(body)) {
      const std::string_view line = body.substr(cut.start, cut.end - cut.start);
      if (!first) {
        expected += "\r\n";
      }
      first = false;
      expected += quotedPrintable ? DecodeQuotedPrintableLine(line) : std::string(line);
    }
  }
  FUZZ_CHECK(decoded == expected);
  return 0;
}

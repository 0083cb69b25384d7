// Download request files fetched from the parent and older per-action state: read whole and in
// blocks of a size the input chooses, only the file's own failure and the number and hexadecimal
// parsers' leave the reader, and both readings agree.
#include <cstdint>
#include <string>
#include <string_view>

#include "Relay/Downloads/Targets/DownloadRequestFile.h"
#include "Relay/Downloads/Targets/Errors.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/LineMaker.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "fuzz/FuzzStreams.h"

namespace {

// The outcome as text: the file, or "refused".
std::string Describe(bool read, const DownloadRequestFile& file) {
  if (!read) {
    return "refused";
  }
  std::string text = (file.flag ? "+" : "-") + std::to_string(file.actionID);
  for (const DownloadRequestTarget& target : file.targets) {
    FUZZ_CHECK(target.IsIndexed());
    text += "\n" + FormatDownloadRequestTarget(target).Text().StdString();
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::size_t block = input.TakeByte() % 16 + 1;
  const std::string_view bytes = input.Rest();

  DownloadRequestFile whole;
  const bool wholeRead =
      FuzzExpecting<InvalidDownloadRequestFile, NotANumeral, NumeralTooLarge, InvalidHexDigit>([&] {
        ConstDataReader reader(FuzzText(bytes));
        whole = ReadDownloadRequestFile(reader);
      });
  DownloadRequestFileMaker maker;
  const bool piecesRead =
      FuzzExpecting<InvalidDownloadRequestFile, NotANumeral, NumeralTooLarge, InvalidHexDigit>([&] {
        LineMaker lines(maker);
        WriteInBlocks(lines, bytes, block);
      });
  FUZZ_CHECK(Describe(wholeRead, whole) ==
             Describe(piecesRead, piecesRead ? *maker.Result() : DownloadRequestFile()));
  if (wholeRead) {
    // What was read writes back and reads again the same, flag set.
    const std::string written =
        WriteDownloadRequestFile(whole.actionID, whole.targets).Text().StdString();
    ConstDataReader reader(FuzzText(written));
    const DownloadRequestFile again = ReadDownloadRequestFile(reader);
    FUZZ_CHECK(again.flag && again.actionID == whole.actionID &&
               again.targets.size() == whole.targets.size());
  }
  return 0;
}

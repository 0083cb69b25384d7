// DownloadRequest bodies that child relays post: only NotADownloadRequestTarget leaves the reader
// (read from outside, naming the target by its ordinal), reading in blocks of a size the input
// chooses gives the same targets, and what was read writes back into a body that reads as the same
// targets. Read under a bound the input chooses, a body
// gives the same targets while it holds no more, and is refused with TooManyDownloadRequestTargets
// after telling the first ones when it holds more.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Relay/Downloads/Targets/DownloadRequestProtocol.h"
#include "Relay/Downloads/Targets/Errors.h"
#include "Relay/Downloads/Targets/VersionedObjectListReceiver.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/LineMaker.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "fuzz/FuzzStreams.h"

namespace {

std::vector<std::string> Texts(const std::vector<DownloadRequestTarget>& targets) {
  std::vector<std::string> texts;
  for (const DownloadRequestTarget& target : targets) {
    texts.push_back(FormatDownloadRequestTarget(target).Text().StdString());
  }
  return texts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::size_t block = input.TakeByte() % 16 + 1;
  const std::size_t most = input.TakeByte() % 8;
  const std::string_view bytes = input.Rest();

  std::vector<DownloadRequestTarget> whole;
  const bool wholeRead = FuzzExpecting<NotADownloadRequestTarget>([&] {
    ConstDataReader reader(FuzzText(bytes));
    whole = ReadDownloadRequestTargets(reader);
  });
  std::vector<DownloadRequestTarget> pieces;
  const bool piecesRead = FuzzExpecting<NotADownloadRequestTarget>([&] {
    VersionedObjectListReceiver receiver(
        [&pieces](UText<UTF8> line) { pieces.push_back(ParseDownloadRequestTarget(line)); });
    LineMaker lines(receiver);
    WriteInBlocks(lines, bytes, block);
  });
  FUZZ_CHECK(wholeRead == piecesRead);
  if (!wholeRead) {
    // Read from outside, the refusal names the target that did not read by its ordinal.
    std::size_t toldBefore = 0;
    try {
      ConstDataReader reader(FuzzText(bytes));
      ReadDownloadRequestTargets(reader, SIZE_MAX,
                                 [&toldBefore](const DownloadRequestTarget&) { ++toldBefore; });
      FUZZ_CHECK(false);
    } catch (const NotADownloadRequestTarget& refused) {
      FUZZ_CHECK(refused.Message().StdString() ==
                 "Target " + std::to_string(toldBefore + 1) +
                     " is not a download request target: " + refused.Reason().StdString());
    } catch (...) {
      FuzzUnexpectedException();
    }
    return 0;
  }
  FUZZ_CHECK(Texts(whole) == Texts(pieces));
  std::vector<DownloadRequestTarget> told;
  std::vector<DownloadRequestTarget> bounded;
  const bool boundedRead = FuzzExpecting<TooManyDownloadRequestTargets>([&] {
    ConstDataReader reader(FuzzText(bytes));
    bounded = ReadDownloadRequestTargets(
        reader, most, [&told](const DownloadRequestTarget& target) { told.push_back(target); });
  });
  FUZZ_CHECK(boundedRead == (whole.size() <= most));
  FUZZ_CHECK(Texts(told) == Texts(std::vector<DownloadRequestTarget>(
                                whole.begin(), whole.begin() + std::min(whole.size(), most))));
  FUZZ_CHECK(!boundedRead || Texts(bounded) == Texts(whole));
  std::string body;
  StringReceiver receiver(body);
  WriteDownloadRequestTargets(whole, receiver);
  ConstDataReader reader(FuzzText(body));
  FUZZ_CHECK(Texts(ReadDownloadRequestTargets(reader)) == Texts(whole));
  return 0;
}

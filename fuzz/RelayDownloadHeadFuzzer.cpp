// The head of a download answer, as the transfer handler takes it: a status, a content length and
// the head text, for a progress file of a chosen offset and a download of a chosen expected size.
// Only the handler's refusals leave it, and nothing opens the progress file.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "Relay/Downloads/Fetch/Errors.h"
#include "Relay/Downloads/Fetch/RelayDownloadHttpHandler.h"
#include "Relay/Downloads/State/DownloadState.h"
#include "Relay/Downloads/State/InitializeDownloadStateDatabase.h"
#include "Relay/Downloads/Targets/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/Threads/Interruptor.h"
#include "fuzz/FuzzStreams.h"

namespace {

// Copies only as many bytes as Take returned into a zeroed value, so a short piece leaves the
// remaining bytes zero.
std::uint64_t TakeUInt64(FuzzInput& input) {
  std::uint64_t value = 0;
  const std::string_view bytes = input.Take(sizeof value);
  std::memcpy(&value, bytes.data(), bytes.size());
  return value;
}

// Built on the first call and never deleted, so every input in the process shares one state
// database. The database is initialized before DownloadState opens it.
DownloadState& State() {
  static DownloadState* const state = [] {
    const FileLocation folder(FuzzScratchDirectory() + "/downloads");
    const FileLocation database(FuzzScratchDirectory() + "/DownloadState.db");
    InitializeDownloadStateDatabase(folder, database);
    return new DownloadState(database);
  }();
  return *state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t choice = input.TakeByte();
  // Bit 0 is tested before bit 1, so a choice of 3 gives 206. With both clear, another input byte
  // gives 300 to 555 (104 gives 404), which shifts where the later fields start.
  const std::int32_t status = choice & 1 ? 206 : (choice & 2 ? 200 : input.TakeByte() + 300);
  const std::uint64_t offset = choice & 4 ? TakeUInt64(input) : 0;
  const std::uint64_t expected = TakeUInt64(input);
  const std::uint64_t contentLength = TakeUInt64(input);
  const std::string_view head = input.Rest();

  const FileLocation progress(FuzzScratchDirectory() + "/progress");
  // Forty hex digits make the 20 bytes of a SHA-1 value. Only the Dynamic target carries the
  // expected size, but its bytes are taken from the input either way.
  const std::string sha1(40, 'a');
  const DownloadRequestTarget target =
      choice & 8 ? DownloadRequestTarget::Dynamic(1, HashValueFromHex(sha1, kSHA1NID), expected,
                                                  "http://h/f")
                 : DownloadRequestTarget::URLRequest(1);
  Interruptor never;
  VolumeRoom room;
  RelayDownloadHttpHandler handler(target, "http://h/f", progress, State(), never, offset,
                                   {1 << 20, room});
  // A refusal thrown by one step skips the steps after it. With bit 4 clear, the handler gets no
  // ContentLength call at all.
  FuzzExpecting<UnexpectedHTTPResponse, BadContentRangeHeader, BadContentLengthHeader,
                DownloadSizeFailure>([&] {
    handler.Status(status);
    if (choice & 16) {
      handler.ContentLength(contentLength);
    }
    handler.Head(FuzzText(head));
    handler.HeadEnd();
  });
  // Checked after a refusal too: with an offset of 500, the handler may resume at 500 or start
  // over at 0, but nowhere between.
  FUZZ_CHECK(handler.ResumeOffset() == 0 || handler.ResumeOffset() == offset);
  FUZZ_CHECK(!FileItem().Find(progress));
  return 0;
}

/*
 * Drives the download's HTTP handler directly, without a server, by calling its callbacks in the
 * order a transfer would. The tests cover the parsing of content ranges, the sharing of a volume's
 * free room between handlers alive at the same time, and the byte limit of a request with no size
 * of its own. Handlers write to files in a scratch directory, whose state database is initialised
 * before DownloadState opens it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "Relay/Downloads/Fetch/Errors.h"
#include "Relay/Downloads/Fetch/RelayDownloadHttpHandler.h"
#include "Relay/Downloads/State/DownloadState.h"
#include "Relay/Downloads/State/InitializeDownloadStateDatabase.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/Threads/Interruptor.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

TEST(RelayDownloadHttpHandlerTest, ContentRangesMustReachTheEndOfTheFile) {
  struct Case {
    const char* value;
    bool valid;
  };
  // In the valid rows the last byte is the total minus one, as in 4999/5000. The total may be as
  // large as 2^64-1; the final row's total is 2^64, which no longer fits 64 bits. Signs, inner
  // spaces and a capital B are refused too.
  const Case cases[] = {
      {"bytes 1000-4999/5000", true},
      {"bytes 0-0/1", true},
      {"bytes 0-18446744073709551614/18446744073709551615", true},
      {"bytes 0-499/5000", false},
      {"bytes 1000-4999/*", false},
      {"bytes */5000", false},
      {"Bytes 1000-4999/5000", false},
      {"bytes ", false},
      {"bytes 1000 4999/5000", false},
      {"bytes 1000-4999 5000", false},
      {"bytes +1-4999/5000", false},
      {"bytes 1- 4999/5000", false},
      {"bytes 0-18446744073709551615/18446744073709551616", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    if (c.valid) {
      EXPECT_NO_THROW(ParseContentRange(UText<UTF8>(c.value)));
    } else {
      EXPECT_THROW(ParseContentRange(UText<UTF8>(c.value)), BadContentRangeHeader);
    }
  }
  // Both ends are inclusive, so this range covers 4,000 bytes.
  const ContentRange parsed = ParseContentRange(UText<UTF8>("bytes 1000-4999/5000"));
  EXPECT_EQ(parsed.first, 1000u);
  EXPECT_EQ(parsed.last, 4999u);
  EXPECT_EQ(parsed.total, 5000u);
}

// Attempts that write at once share the room their volume has above report intake's margin: with
// 6 MiB to spare, a second attempt is refused the 4 MiB that the first was promised, and a later
// one gets them once both are over.
TEST(RelayDownloadHttpHandlerTest, AttemptsRunningAtOnceShareTheRoomAboveTheMargin) {
  StartOpenSSLForTest();
  const ScratchDirectory scratch;
  InitializeDownloadStateDatabase(scratch.Location("downloads"), scratch.Location("state.db"));
  DownloadState state(scratch.Location("state.db"));
  Interruptor never;
  constexpr std::uint64_t kTotal = 1ull << 30;
  // The reported free space stays the same whatever is written, so a refusal can come only from
  // the room promised to another handler.
  const VolumeSpaceRead volume = [](const FileLocation&) {
    return VolumeSpace{kTotal, FreeSpaceMargin(kTotal) + (6u << 20)};
  };
  VolumeRoom room{volume};
  const DownloadWriteLimits limits{kTotal, room};
  const DownloadRequestTarget target = DownloadRequestTarget::Dynamic(
      1, HashValueFromHex(std::string(40, 'a'), kSHA1NID), kTotal, "http://h/f");
  const std::string block(16 * 1024, 'b');
  // Each attempt gets its own file but shares the room, through limits, and is ready for BodyData
  // when returned.
  const auto attempt = [&](const std::string& name) {
    auto handler = std::make_unique<RelayDownloadHttpHandler>(
        target, "http://h/f", scratch.Location(name), state, never, 0, limits);
    handler->BodyBegin();
    return handler;
  };
  auto first = attempt("first");
  first->BodyData(block.data(), block.data() + block.size());
  {
    // With 4 of the 6 MiB promised to the first attempt, 2 MiB are left. The block ends this
    // handler's life before the first one is reset.
    auto second = attempt("second");
    EXPECT_THROW(second->BodyData(block.data(), block.data() + block.size()),
                 DownloadVolumeTooFull);
  }
  first.reset();
  // The temporary handler dies at the end of this statement, so its promise is already returned
  // when the next line expects zero.
  EXPECT_NO_THROW(attempt("third")->BodyData(block.data(), block.data() + block.size()));
  EXPECT_EQ(room.PromisedBytes(), 0u);
}

// A URL request has no size of its own: its file stops at the bound of unknown sizes, whatever
// length its head announces (a source announcing a tebibyte included), and at the announced length
// when that is less.
TEST(RelayDownloadHttpHandlerTest, AURLRequestsBoundIsNeverLiftedByTheLengthItAnnounces) {
  StartOpenSSLForTest();
  const ScratchDirectory scratch;
  InitializeDownloadStateDatabase(scratch.Location("downloads"), scratch.Location("state.db"));
  DownloadState state(scratch.Location("state.db"));
  Interruptor never;
  VolumeRoom room;
  constexpr std::uint64_t kBound = 64 * 1024;
  const DownloadWriteLimits limits{kBound, room};
  const struct {
    const char* name;
    std::optional<std::uint64_t> announced;
    std::uint64_t most;
  } cases[] = {
      {"NoLength", std::nullopt, kBound},
      {"ATebibyte", std::uint64_t{1} << 40, kBound},
      {"LessThanTheBound", 1000, 1000},
  };
  const std::string block(1000, 'b');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name is also the file name, which keeps one case's bytes out of the next.
    RelayDownloadHttpHandler handler(DownloadRequestTarget::URLRequest(17), "http://h/dl",
                                     scratch.Location(c.name), state, never, 0, limits);
    handler.Status(200);
    if (c.announced.has_value()) {
      handler.ContentLength(*c.announced);
    }
    handler.Head(UText<UTF8>(""));
    handler.HeadEnd();
    handler.BodyBegin();
    // Fills the file exactly to the limit, which must succeed. For 65,536 bytes that is 65 blocks
    // of 1,000 and a last piece of 536.
    for (std::uint64_t written = 0; written < c.most;) {
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(1000, c.most - written));
      handler.BodyData(block.data(), block.data() + piece);
      written += piece;
    }
    // A single byte past the limit must be enough to fail.
    EXPECT_THROW(handler.BodyData(block.data(), block.data() + 1), DownloadBodyTooLong);
  }
}

}  // namespace

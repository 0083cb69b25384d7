#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/HTTP/Server/AsyncHTTPFileReader.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ByteRange.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/WriteFileResponseHead.h"
#include "Shared/Portable/Vantreel/HTTP/Server/tests/AnswerText.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "Shared/Portable/Vantreel/Time/InternetDate.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScopedEnvironment.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using WindowsPlatform::FileReadingPath;

HTTPHeaderMap RangeHeader(const char* value) {
  HTTPHeaderMap headers;
  if (value != nullptr) {
    headers.Add("Range", value);
  }
  return headers;
}

class AsyncHTTPFileReaderTest : public ::testing::Test {
 protected:
  std::unique_ptr<FileReadingPath> Open(const std::string& name) {
    return std::make_unique<FileReadingPath>(scratch_.Location(name));
  }
  // The answer a file gives to the "Range" value, as a sender would queue it; empty for 416.
  std::string Answer(const std::string& name, const char* range, std::uint32_t allowance = 2'048) {
    const RangeAnswer resolved =
        ResolveRangeRequest(RangeHeader(range), FileItem(scratch_.Location(name)).Size());
    if (resolved.kind == RangeAnswer::Kind::kUnsatisfiable) {
      return "";
    }
    HTTPResponse response;
    response.AddHeader("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
    AsyncHTTPFileReader reader(Open(name), resolved.range, lastModified_, response, "X: 1\r\n");
    return ReadAll(reader, allowance);
  }

  ScratchDirectory scratch_;
  const Time lastModified_ = 1'577'836'800 * kMicrosecondsPerSecond;  // 2020-01-01 00:00 UTC
};

struct RangeCase {
  const char* range;
  const char* status;
  const char* contentRange;  // empty: none
  std::size_t first, length;
};

// A 1,000-byte file: status, "Content-Range" and "Content-Length", the bytes, and the order of the
// head lines.
TEST_F(AsyncHTTPFileReaderTest, AnswersRangesOfAThousandByteFile) {
  const std::string file = Pattern(1'000);
  WriteFile(scratch_.Path("f"), file);
  const RangeCase cases[] = {
      {nullptr, "200 OK", "", 0, 1'000},
      {"bytes=0-", "200 OK", "", 0, 1'000},
      {"bytes=100-199", "206 Partial Content", "bytes 100-199/1000", 100, 100},
      {"bytes=100-", "206 Partial Content", "bytes 100-999/1000", 100, 900},
      {"bytes=0-999", "200 OK", "", 0, 1'000},
      {"bytes=5-5", "206 Partial Content", "bytes 5-5/1000", 5, 1},
      {"bytes=500-2000", "206 Partial Content", "bytes 500-999/1000", 500, 500},
      {"bytes=-500", "206 Partial Content", "bytes 500-999/1000", 500, 500},
      {"bytes= 10 - 19 ", "206 Partial Content", "bytes 10-19/1000", 10, 10},
      {"bytes=-5000", "200 OK", "", 0, 1'000},
      {"bytes=9-3", "200 OK", "", 0, 1'000},
      {"bytes=0-1,5-6", "200 OK", "", 0, 1'000},
      {"bytes=a-b", "200 OK", "", 0, 1'000},
      {"bytes=99999999999999999999-", "200 OK", "", 0, 1'000},
      {"Bytes=0-1", "200 OK", "", 0, 1'000},
      {"bytes0-1", "200 OK", "", 0, 1'000},
      {"items=0-1", "200 OK", "", 0, 1'000},
  };
  const std::string lastModified(FormatHTTPDate(lastModified_).Text().View());
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.range == nullptr ? "no range" : c.range);
    for (std::uint32_t allowance : {2'048u, 100u}) {
      const AnswerText answer = ParseAnswer(Answer("f", c.range, allowance));
      std::vector<std::string> head = {std::string("HTTP/1.1 ") + c.status, "X: 1"};
      if (*c.contentRange != '\0') {
        head.push_back(std::string("Content-Range: ") + c.contentRange);
      }
      head.push_back("Content-Length: " + std::to_string(c.length));
      head.push_back("Last-Modified: " + lastModified);
      head.push_back("Strict-Transport-Security: max-age=31536000; includeSubDomains");
      EXPECT_EQ(answer.head, head);
      EXPECT_EQ(answer.body, file.substr(c.first, c.length));
    }
  }
}

// Each answer carries the dates of its own instants, both in the IMF-fixdate form in GMT whatever
// the machine's zone. Times a multiple of 64 s apart (the same slot of the thread's texts), a
// microsecond apart across a second's boundary (the epoch's too), instants of one second (which
// share a text), a file written again a second later, and a file of the very second of the current
// time each get the text the formatter gives them, answered one after another on one thread.
TEST_F(AsyncHTTPFileReaderTest, EachAnswerCarriesTheDatesOfItsOwnInstants) {
  const ScopedEnvironment zone("TZ", "XYZ-3");  // three hours east of UTC
  FakeClock clock(lastModified_);
  const ScopedClock installed(clock);
  const HTTPServerConfiguration configuration("VYDRelay");
  WriteFile(scratch_.Path("f"), "bytes");
  const Time times[] = {
      lastModified_,
      lastModified_ + 64 * kMicrosecondsPerSecond,
      lastModified_ + 128 * kMicrosecondsPerSecond,
      lastModified_ - 1,
      lastModified_ + 1,
      lastModified_ + 64 * kMicrosecondsPerSecond,
      lastModified_ + 999'999,
      lastModified_ + kMicrosecondsPerSecond + 1,
      lastModified_ + 1,
      lastModified_ - kMicrosecondsPerSecond - 1,
      lastModified_ - 1,
      // Before the epoch as well: instants of the same second and of the next.
      1,
      -1,
      -kMicrosecondsPerSecond * 3 / 2,
      -kMicrosecondsPerSecond * 2,
  };
  const std::string date(FormatHTTPDate(lastModified_).Text().View());
  EXPECT_EQ(date.substr(date.size() - 4), " GMT");
  for (const Time time : times) {
    SCOPED_TRACE(time);
    AsyncHTTPFileReader reader(Open("f"), ByteRange(), time, HTTPResponse(),
                               MakeResponseHeadExtras(configuration, {}).Text());
    const AnswerText answer = ParseAnswer(ReadAll(reader, 2'048));
    EXPECT_EQ(answer.Header("Last-Modified"), FormatHTTPDate(time).Text().View());
    EXPECT_EQ(answer.Header("Date"), date);
  }
}

TEST_F(AsyncHTTPFileReaderTest, UnsatisfiableRangesAndEmptyFiles) {
  const HTTPHeaderMap pastTheEnd = RangeHeader("bytes=5000-");
  EXPECT_EQ(ResolveRangeRequest(pastTheEnd, 1'000).kind, RangeAnswer::Kind::kUnsatisfiable);
  EXPECT_EQ(ResolveRangeRequest(RangeHeader("bytes=1000-1000"), 1'000).kind,
            RangeAnswer::Kind::kUnsatisfiable);
  EXPECT_EQ(ResolveRangeRequest(RangeHeader("bytes=-0"), 1'000).kind,
            RangeAnswer::Kind::kUnsatisfiable);
  EXPECT_EQ(ResolveRangeRequest(RangeHeader("bytes=999-"), 1'000).kind, RangeAnswer::Kind::kPart);

  // An empty file answers any valid range with 200 and nothing.
  WriteFile(scratch_.Path("empty"), "");
  for (const char* range : {"bytes=0-9", "bytes=5-", "bytes=-3"}) {
    SCOPED_TRACE(range);
    const AnswerText answer = ParseAnswer(Answer("empty", range));
    ASSERT_FALSE(answer.head.empty());
    EXPECT_EQ(answer.head[0], "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.Header("Content-Length"), "0");
    EXPECT_TRUE(answer.complete);
    EXPECT_TRUE(answer.body.empty());
  }
}

// The parser keeps its own failures; only ResolveRangeRequest turns them into answers.
TEST_F(AsyncHTTPFileReaderTest, ParseRangeHeaderRaisesForMalformedRanges) {
  EXPECT_THROW(ParseRangeHeader(RangeHeader("bytes=9-3")), InvalidRange);
  EXPECT_THROW(ParseRangeHeader(RangeHeader("bytes=-500")), NotANumeral);
  EXPECT_THROW(ParseRangeHeader(RangeHeader("bytes=0-1,5-6")), NotANumeral);
  EXPECT_THROW(ParseRangeHeader(RangeHeader("bytes=18446744073709551616-")), NumeralTooLarge);
  EXPECT_EQ(ParseRangeHeader(RangeHeader("bytes=7-")), (ByteRange{7, ByteRange::kOpenEnd}));
  EXPECT_TRUE(ParseRangeHeader(RangeHeader("bytes=")).IsWhole());
  EXPECT_TRUE(ParseRangeHeader(RangeHeader("bytes=12")).IsWhole());
}

// A file cut short while it is sent ends the answer early: the reader is done but not complete,
// so that the sender closes the connection rather than leave a half answer on it.
TEST_F(AsyncHTTPFileReaderTest, FileThatShrinksEndsTheAnswerShort) {
  WriteFile(scratch_.Path("f"), Pattern(100'000));
  HTTPResponse response;
  AsyncHTTPFileReader reader(Open("f"), ByteRange(), lastModified_, response, "");
  CollectingWriter writer;
  reader.Read(writer, 4'096);
  ASSERT_EQ(truncate(scratch_.Path("f").c_str(), 10'000), 0);
  for (int call = 0; call < 100 && !reader.IsDone(); ++call) {
    reader.Read(writer, 4'096);
  }
  EXPECT_TRUE(reader.IsDone());
  EXPECT_FALSE(reader.IsComplete());
  const AnswerText answer = ParseAnswer(writer.bytes);
  EXPECT_EQ(answer.Header("Content-Length"), "100000");
  EXPECT_EQ(answer.body, Pattern(10'000));

  WriteFile(scratch_.Path("g"), Pattern(10'000));
  AsyncHTTPFileReader whole(Open("g"), ByteRange(), lastModified_, response, "");
  ReadAll(whole, 4'096);
  EXPECT_TRUE(whole.IsComplete());
}

// A client that takes little: the staging buffer never holds more than the largest allowance
// beyond its inline bytes, and the file is read only as the client takes it.
TEST_F(AsyncHTTPFileReaderTest, StagingNeverExceedsOneAllowance) {
  const std::size_t size = 5 * 1024 * 1024;
  WriteFile(scratch_.Path("big"), Pattern(size));
  HTTPResponse response;
  AsyncHTTPFileReader reader(Open("big"), ByteRange(), lastModified_, response, "");
  EXPECT_EQ(reader.StagingBytesForTest(), 4'096u);
  CollectingWriter slow(1'000);
  std::size_t most = 0;
  for (std::uint32_t allowance = 2'048; allowance <= 1'048'576; allowance *= 2) {
    for (int call = 0; call < 20; ++call) {
      reader.Read(slow, allowance);
      most = std::max(most, reader.StagingBytesForTest());
    }
  }
  EXPECT_EQ(most, 1'052'672u);
  const AnswerText answer = ParseAnswer(slow.bytes + ReadAll(reader, 1'048'576));
  EXPECT_EQ(answer.body, Pattern(size));
  EXPECT_LE(reader.StagingBytesForTest(), 1'052'672u);
}

// A sink that takes file bytes by descriptor, as a plain socket does, and records each call: "w"
// a write, "m" a write told that file bytes follow, "f" a SendFile.
class SendFileWriter : public CollectingWriter {
 public:
  void Write(ConstByteRange& range) override {
    calls += "w";
    CollectingWriter::Write(range);
  }
  void WriteBeforeFile(ConstByteRange& range) override {
    calls += "m";
    CollectingWriter::Write(range);
  }
  bool CanSendFile() const override { return true; }
  std::int64_t SendFile(int descriptor, std::uint64_t offset, std::size_t count) override {
    calls += "f";
    std::string taken(count, '\0');
    const ssize_t read = ::pread(descriptor, taken.data(), count, static_cast<off_t>(offset));
    bytes.append(taken.data(), static_cast<std::size_t>(std::max<ssize_t>(read, 0)));
    return read == 0 ? -1 : read;
  }

  std::string calls;
};

// The head may wait in the socket for the file's first bytes only when they go out in the same
// call (a head that ends an allowance goes as a plain write, or it would sit in the kernel until
// the throttle's next turn) and the whole answer is one segment (a larger one's head goes alone).
TEST_F(AsyncHTTPFileReaderTest, HeadWaitsForTheFileOnlyWhenTheWholeAnswerFollowsAsOneSegment) {
  // The head of every file of five digits' length.
  WriteFile(scratch_.Path("f"), Pattern(50'000));
  HTTPResponse response;
  AsyncHTTPFileReader whole(Open("f"), ByteRange(), lastModified_, response, "");
  const std::size_t headBytes = ReadAll(whole, 1'048'576).find("\r\n\r\n") + 4;
  const std::uint64_t oneSegment = AsyncHTTPFileReader::kMostCorkedAnswerBytes;
  struct Case {
    std::size_t fileBytes;
    std::uint32_t allowance;
    const char* firstCalls;
  };
  const Case cases[] = {
      {50'000, 1'048'576, "mf"},
      {50'000, static_cast<std::uint32_t>(headBytes) + 1, "mf"},
      {50'000, static_cast<std::uint32_t>(headBytes), "w"},
      {50'000, 10, "w"},
      {oneSegment - headBytes, 1'048'576, "mf"},
      {oneSegment - headBytes + 1, 1'048'576, "wf"},
      {100'000, 1'048'576, "wf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fileBytes) + " bytes, allowance " + std::to_string(c.allowance));
    WriteFile(scratch_.Path("f"), Pattern(c.fileBytes));
    AsyncHTTPFileReader reader(Open("f"), ByteRange(), lastModified_, response, "");
    SendFileWriter writer;
    reader.Read(writer, c.allowance);
    EXPECT_EQ(writer.calls, c.firstCalls);
    for (int call = 0; call < 20'000 && !reader.IsDone(); ++call) {
      reader.Read(writer, c.allowance);
    }
    EXPECT_TRUE(reader.IsComplete());
    EXPECT_TRUE(ParseAnswer(writer.bytes).body == Pattern(c.fileBytes));
  }
}

}  // namespace

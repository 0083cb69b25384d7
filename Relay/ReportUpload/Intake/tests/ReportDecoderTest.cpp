/*
 * Feeds report bodies to a ReportDecoder and checks which files end up in the plain, forwarding
 * and temporary folders of a scratch root. DecoderFixture::Decode builds a decoder, committer and
 * writer for one body and lets their exceptions reach the test, so a test can check both the
 * failure and what was already stored. Tables of cases cover archives, containers, encrypted
 * reports and broken bodies, many of them read both whole and one byte at a time. The remaining
 * tests fix the limits on envelope heads, nesting depth and inflated bytes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Relay/ReportUpload/Intake/Errors.h"
#include "Relay/ReportUpload/Intake/PostResultsCollectionDirectoryWriter.h"
#include "Relay/ReportUpload/Intake/ReportGroupCommitter.h"
#include "Relay/ReportUpload/Intake/ReportDecoder.h"
#include "Relay/ReportUpload/Store/ReportKeyPair.h"
#include "Relay/ReportUpload/Store/ReportKeyStore.h"
#include "Relay/ReportUpload/Store/tests/ReportKeyTestSupport.h"
#include "tests/fakes/Relay/ReportUploadTestSupport.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Formats/Errors.h"
#include "Shared/Portable/Vantreel/Threads/CallableFunction.h"
#include "Shared/Portable/Vantreel/Threads/Thread.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using namespace std::string_literals;
using Contents = std::vector<std::string>;

// The s suffix keeps the zero byte inside the string; made from a plain literal, it would end
// after "##SN001".
const std::string kStoredHead = "##SN001\0\x12\x34\x56\x78"s;

// A scratch root with the report directories; Decode runs one request's decoder and writer.
struct DecoderFixture {
  // The locations are built from the scratch path, so scratch must stay declared before them.
  DecoderFixture() : locations(scratch.Path()) {}

  // What one request may inflate (the server's default body limit unless a test sets it).
  std::uint64_t inflationBudget = 100u << 20;

  // Decoder, committer and writer are new for each call and gone when it ends, also by an
  // exception. What a test finds in the folders afterwards is therefore what a finished or failed
  // request leaves behind.
  void Decode(DataReader& reader, const ReportKeyList& keys = ReportKeyList()) {
    ReportDecoder decoder(locations, keys, inflationBudget);
    ReportGroupCommitter committer;
    WriteRoom::Uncounted room;
    PostResultsCollectionDirectoryWriter writer(committer, room);
    decoder.ProcessReport(writer, reader);
  }
  void Decode(const std::string& body, bool oneByteReads,
              const ReportKeyList& keys = ReportKeyList()) {
    // Reading one byte at a time splits tags and lengths across reads, which a decoder that
    // expects them in one piece would not survive.
    if (oneByteReads) {
      OneByteReader reader(body);
      Decode(reader, keys);
    } else {
      ConstDataReader reader(body);
      Decode(reader, keys);
    }
  }
  // The forwarding and temporary folders lie below this one, but their files are not counted here:
  // a forwarded report leaves this list empty.
  Contents Plain() const { return ContentsIn(locations.BufferPath()); }
  Contents Forwarded() const { return ContentsIn(locations.BufferPath() + "/ForwardingBufferDir"); }
  Contents Temporary() const { return ContentsIn(locations.BufferPath() + "/TemporaryDir"); }

  ScratchDirectory scratch;
  TestFileLocations locations;
};

// The body wrapped in `levels` sections (the heads first, outermost first, then the body).
std::string Nested(const std::string& body, int levels) {
  std::string heads;
  for (int level = levels; level > 0; --level) {
    // A section's head takes 15 bytes, 7 for the tag "PRFILE:" and 8 for the length. Each length
    // covers the heads further in plus the body: for 11 bytes in 3 levels the heads say 41, 26 and
    // 11.
    const std::uint64_t length = body.size() + static_cast<std::uint64_t>(level - 1) * 15;
    heads += Section("", length);
  }
  return heads + body;
}

// The relay's keys as the key store reads them from a ".pvk" file: the test PKI's recipient.
ReportKeyList RecipientKeys(const ScratchDirectory& scratch) {
  // Order matters: the folder must exist before the key file is written, and the key directory
  // must be set and the file in place before LoadDecryptionKeys looks for it.
  std::filesystem::create_directories(scratch.Path("keys"));
  SetKeyDirectory(scratch.Path("keys"));
  WriteKeyFile(scratch.Path("keys/report.pvk"), TestPKI::Instance().Encryption());
  ReportKeyStore store(ReportCertificateSource::None());
  store.LoadDecryptionKeys();
  return store.GetDecryptionKeys();
}

// Keys of which none is a recipient of EncryptForTest's reports.
ReportKeyList StrangerKeys() {
  ReportKeyList keys;
  keys.Add(ReportKeyPair(TestPKI::Instance().Stranger()));
  return keys;
}

struct BodyCase {
  const char* name;
  std::string body;
  Contents plain;
  Contents forwarded;
};

TEST(ReportDecoderTest, EachKindIsStoredWhereItBelongs) {
  // Both are made once and used as input and as expected content, since a forwarded report must
  // come out as the very same bytes.
  const std::string container = CompressForTest("compressed report");
  const std::string encrypted = EncryptForTest("encrypted report");
  // A tag that is one letter off makes the whole body a plain report when it stands first. A
  // stored container is opened and its sections stored one by one, while a compressed container
  // that did not come encrypted is forwarded unopened.
  const BodyCase cases[] = {
      {"ThreeKindsInAnArchive",
       Section("abc") + Section(container) + Section(encrypted),
       {"abc"},
       {container, encrypted}},
      {"NotQuiteAnArchive", "PRFILX:whatever", {"PRFILX:whatever"}, {}},
      {"ShorterThanAHead", "abc", {"abc"}, {}},
      {"StoredContainerOfTwoSections",
       kStoredHead + Section("one") + Section("two"),
       {"one", "two"},
       {}},
      {"NestedSectionsKeepTheirOrder",
       Section("first") + Section(Section("inner a") + Section("inner b")) + Section("third"),
       {"first", "inner a", "inner b", "third"},
       {}},
      {"CompressedContainerAlone", container, {}, {container}},
      {"EncryptedWithoutKeys", encrypted, {}, {encrypted}},
  };
  for (const BodyCase& c : cases) {
    for (const bool oneByteReads : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (oneByteReads ? ", one byte per read" : ""));
      // A new scratch root for each run, so files of an earlier case cannot count for this one.
      DecoderFixture fixture;
      fixture.Decode(c.body, oneByteReads);
      EXPECT_EQ(fixture.Plain(), c.plain);
      EXPECT_EQ(fixture.Forwarded(), c.forwarded);
      EXPECT_TRUE(fixture.Temporary().empty());
    }
  }
}

struct FailureCase {
  const char* name;
  std::string body;
  // Runs the given function and expects its exception. The exception type is fixed inside, which
  // lets one table hold cases that fail with different types.
  std::function<void(const std::function<void()>&)> raises;
  Contents plain;
};

template <class Failure>
std::function<void(const std::function<void()>&)> Raises() {
  // EXPECT_THROW also accepts a type derived from Failure.
  return [](const std::function<void()>& run) { EXPECT_THROW(run(), Failure); };
}

// A body that fails publishes nothing more and leaves no temporary file; what came before stays.
TEST(ReportDecoderTest, MalformedBodiesFailWithoutPublishingTheBrokenReport) {
  // Sections are published as they are completed, so a later fault leaves the earlier reports in
  // place. In SecondSectionCut the head announces 100 bytes but 40 follow. After a first section
  // only another section may come, so the wrong tag that passes as a plain report at the start of
  // a body is a FormatError here.
  const FailureCase cases[] = {
      // An empty section cannot give the 8 bytes that tell a report's kind.
      {"EmptySection", "PRFILE:\0\0\0\0\0\0\0\0"s, Raises<NoMoreData>(), {}},
      {"EmptySectionAfterAReport",
       Section("x1234567") + Section(""),
       Raises<NoMoreData>(),
       {"x1234567"}},
      {"EmptyBody", "", Raises<NoMoreData>(), {}},
      {"ArchiveTagAlone", "PRFILE:", Raises<NoMoreData>(), {}},
      {"SecondSectionCut",
       Section("first report") + Section(std::string(40, 'c'), 100),
       Raises<NoMoreData>(),
       {"first report"}},
      {"SectionHeadCut",
       Section("first report") + "PRFILE:\0\0"s,
       Raises<NoMoreData>(),
       {"first report"}},
      {"NoSectionTagAfterASection",
       Section("first report") + "PRFILX:\0\0\0\0\0\0\0\1x"s,
       Raises<FormatError>(),
       {"first report"}},
      {"StoredContainerCut", "##SN001\0\1"s, Raises<NoMoreData>(), {}},
  };
  for (const FailureCase& c : cases) {
    for (const bool oneByteReads : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (oneByteReads ? ", one byte per read" : ""));
      DecoderFixture fixture;
      c.raises([&] { fixture.Decode(c.body, oneByteReads); });
      EXPECT_EQ(fixture.Plain(), c.plain);
      EXPECT_TRUE(fixture.Forwarded().empty());
      EXPECT_TRUE(fixture.Temporary().empty());
    }
  }
}

TEST(ReportDecoderTest, EncryptedReportIsOpenedWithAKeyFile) {
  // Once decrypted, the content is decoded like a body of its own: the compressed container is
  // inflated here instead of being forwarded, and the archive in it is split into its two reports.
  const BodyCase cases[] = {
      {"ContainerOfATwoReportArchive",
       EncryptForTest(CompressForTest(Section("report one") + Section("report two"))),
       {"report one", "report two"},
       {}},
      {"PlainReport", EncryptForTest("a plain report"), {"a plain report"}, {}},
      {"InAnArchive",
       Section("before!!") + Section(EncryptForTest("inside report")),
       {"before!!", "inside report"},
       {}},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    DecoderFixture fixture;
    fixture.Decode(c.body, false, RecipientKeys(fixture.scratch));
    EXPECT_EQ(fixture.Plain(), c.plain);
    EXPECT_EQ(fixture.Forwarded(), c.forwarded);
  }
}

// A report the relay cannot open is kept, byte for byte, for the parent, which may hold the key;
// the request goes on.
TEST(ReportDecoderTest, UnopenableEncryptedReportIsKeptForTheParent) {
  const std::string encrypted = EncryptForTest(std::string(5000, 'e'));
  struct UnopenableCase {
    const char* name;
    std::string report;
    const char* line;
  };
  // Each case stops the opening at another point: no key fits, the bytes after the tag are no
  // envelope, or the envelope ends after 30 bytes. Running out of data inside the section does not
  // fail the request, unlike a section that is itself cut short.
  const UnopenableCase cases[] = {
      {"NoMatchingKey", encrypted, "NoMatchingRecipient"},
      {"NotAnEnvelope", "##SE001\0garbage that is no envelope"s, "FormatError"},
      {"EnvelopeCut", encrypted.substr(0, 30), "class NoMoreData"},
  };
  for (const UnopenableCase& c : cases) {
    for (const bool oneByteReads : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (oneByteReads ? ", one byte per read" : ""));
      LogManagerRecording log({kDebugChannel});
      DecoderFixture fixture;
      // The plain section behind the report shows that decoding resumes exactly at the next head,
      // wherever the attempt to decrypt gave up.
      fixture.Decode(Section("plain!!!") + Section(c.report) + Section("after!!!"), oneByteReads,
                     StrangerKeys());
      EXPECT_EQ(fixture.Plain(), (Contents{"plain!!!", "after!!!"}));
      // This includes the bytes the failed attempt had already read.
      EXPECT_EQ(fixture.Forwarded(), Contents{c.report});
      // The line stands inside the decryption's timing scope, indented by it.
      EXPECT_EQ(log.Messages(),
                std::vector<std::string>{
                    "  Received an encrypted report that cannot be decrypted: "s + c.line});
    }
  }
}

// What is kept of an envelope that may not open is bounded: a head beyond 1 MiB fails the request.
TEST(ReportDecoderTest, OverlongEnvelopeHeadFailsTheRequest) {
  const std::string head = "##SE001\0\x30\x80\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x07\x03"s +
                           "\xA0\x80\x30\x80\x02\x01\x00\x31\x83\x10\x00\x00"s;
  DecoderFixture fixture;
  // The zeros alone make 1,048,576 bytes, so together with the head the body passes the limit.
  const std::string body = head + std::string(1 << 20, '\0');
  // A FormatError from a short broken envelope is logged and the report kept; this one must reach
  // the caller.
  EXPECT_THROW(fixture.Decode(body, false, StrangerKeys()), FormatError);
  EXPECT_TRUE(fixture.Forwarded().empty());
  EXPECT_TRUE(fixture.Temporary().empty());
}

TEST(ReportDecoderTest, NestingBeyondThirtyTwoWrappingsIsRefused) {
  {
    DecoderFixture fixture;
    fixture.Decode(Nested("deep report", 32), false);
    EXPECT_EQ(fixture.Plain(), Contents{"deep report"});
  }
  // The first body has one section too many. The second has the permitted 32, but the stored
  // container and the section in it lie deeper still.
  for (const std::string& body :
       {Nested("deep report", 33), Nested(kStoredHead + Section("deep report"), 32)}) {
    DecoderFixture fixture;
    try {
      fixture.Decode(body, false);
      ADD_FAILURE() << "no failure";
    } catch (const FormatError& failure) {
      // Caught as FormatError and then narrowed, which also proves that callers handling
      // FormatError catch this failure.
      EXPECT_NE(dynamic_cast<const ReportNestingTooDeep*>(&failure), nullptr);
    }
    EXPECT_TRUE(fixture.Plain().empty());
  }
}

// Ten thousand levels on a request thread's stack: refused, not a crash.
TEST(ReportDecoderTest, DeepBodyOnASmallStackIsRefused) {
  DecoderFixture fixture;
  // 10,000 heads of 15 bytes and 11 bytes of text, 150,011 bytes in all.
  const std::string body = Nested("deep report", 10000);
  bool refused = false;
  // The exception is caught on the thread that raises it and carried out as a flag.
  CallableFunction run([&] {
    try {
      fixture.Decode(body, false);
    } catch (const ReportNestingTooDeep&) {
      refused = true;
    }
  });
  // The stack is 262,144 bytes. The join must come before the flag is read, and before the locals
  // that the callable refers to go away.
  JoinThread(CreateThreadForCallable(run, 256 * 1024));
  EXPECT_TRUE(refused);
}

// What a request inflates counts against the budget it is given: a container inside an encrypted
// report that inflates beyond it fails and leaves nothing.
TEST(ReportDecoderTest, InflationIsBoundedByTheGivenBudget) {
  // 2,097,152 bytes once inflated, which lies between the two budgets of 1 MiB and 3 MiB.
  const std::string inflated(2 << 20, 'z');
  for (const std::uint64_t budget : {1u << 20, 3u << 20}) {
    SCOPED_TRACE(budget);
    DecoderFixture fixture;
    // Must be set before Decode, which hands the budget to the decoder it builds.
    fixture.inflationBudget = budget;
    const ReportKeyList keys = RecipientKeys(fixture.scratch);
    const std::string body = EncryptForTest(CompressForTest(inflated));
    // The shift binds tighter than the comparison, so this is the budget of 1,048,576 bytes.
    if (budget == 1u << 20) {
      EXPECT_THROW(fixture.Decode(body, false, keys), UntrustedByteLimitExceeded);
      EXPECT_TRUE(fixture.Plain().empty());
    } else {
      fixture.Decode(body, false, keys);
      EXPECT_EQ(fixture.Plain(), Contents{inflated});
    }
    EXPECT_TRUE(fixture.Temporary().empty());
  }
}

}  // namespace

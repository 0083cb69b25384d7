/*
 * Reads multipart bodies and signed messages from bytes back to parts. A LineMaker cuts the bytes
 * into lines, MultipartMaker or MultipartSplitter finds the delimiters among them, and the
 * signature classes pass on the first part, the signature or both. Recorders turn the calls into
 * one string in which the numbers are byte offsets, so a test checks order, text and positions at
 * once. Most bodies are sent in several block sizes, and the log must be the same for each.
 */
#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/Data/LineMaker.h"
#include "Shared/Portable/Vantreel/Data/MessageMaker.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartMaker.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartSignedSignatureIgnorer.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartSignedSplitter.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartSplitter.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/SignatureRemover.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/SignatureSplitter.h"
#include "tests/fakes/MessageRecorders.h"

namespace {

// "Begin0 ", each part as "Part15:" with its lines as LineRecorder writes them and " EndPart23 ",
// then "End55".
class MultipartRecorder : public MultipartReceiver {
 public:
  void Begin(std::uint64_t offset) override { log += "Begin" + std::to_string(offset) + " "; }
  LineReceiver& Part(std::uint64_t offset) override {
    log += "Part" + std::to_string(offset) + ":";
    return lines_;
  }
  void EndPart(std::uint64_t offset) override { log += " EndPart" + std::to_string(offset) + " "; }
  void End(std::uint64_t offset) override { log += "End" + std::to_string(offset); }

  std::string log;

 private:
  // Writes into the same log, so part calls and line calls appear in the order they were made. It
  // must stay declared after log, which it refers to.
  LineRecorder lines_{log};
};

// The body through a LineMaker into "lines", in blocks of "block" bytes.
void ReadLines(LineReceiver& lines, const std::string& body, std::size_t block) {
  LineMaker maker(lines);
  WriteInBlocks(maker, body, block);
}

// SetUp returns the receiver that takes the body's lines; the parts come out at the recorder.
std::string Parts(const char* boundary, const std::string& body, std::size_t block) {
  MultipartRecorder recorder;
  MultipartMaker maker;
  ReadLines(maker.SetUp(boundary, recorder), body, block);
  return recorder.log;
}

// Blocks of 1 put a cut between any two bytes, 2 and 3 shift the cuts against the delimiters, and
// 1024 is larger than the bodies used here, so they arrive whole.
const std::size_t kBlocks[] = {1, 2, 3, 1024};

// The break before a delimiter belongs to the delimiter, not to the part. The first delimiter line
// ends at 15 and "part one" fills 15 to 23; the CR LF at 23 and "--B" with its own break follow,
// so the next part begins at 30. The preamble and epilogue appear in no part, but End still counts
// them: 55 is the size of the body.
TEST(MultipartMakerTest, PartsSpanFromAfterTheirDelimiterToBeforeTheNextBreak) {
  const std::string body = "preamble\r\n--B\r\npart one\r\n--B\r\npart two\r\n--B--\r\nepilogue";
  ASSERT_EQ(body.size(), 55u);
  for (std::size_t block : kBlocks) {
    SCOPED_TRACE("block " + std::to_string(block));
    EXPECT_EQ(Parts("B", body, block),
              "Begin0 Part15:<15>part one|23 EndPart23 Part30:<30>part two|38 EndPart38 End55");
  }
}

struct BoundaryCase {
  const char* name;
  std::string body;
  std::string parts;
};
// In the log "<11>" is where a part's lines begin, "[12,13]" a line break from 12 to 13 and "|13"
// the end. With bare CRs, "x" at 22 is followed by two breaks: the one at 23 is part text, the one
// at 24 belongs to the closing delimiter, so the part ends at 24. Without a closing delimiter the
// last break stays in the part.
const BoundaryCase kBoundaryCases[] = {
    {"ShortPrefixIsPartText", "--BOUNDARY\r\n--BOUN\r\n--BOUNDARY--",
     "Begin0 Part12:<12>--BOUN|18 EndPart18 End32"},
    {"TrailingBlanksAndBytesStillDelimit", "--BOUNDARY  \r\nx\r\n--BOUNDARYx\r\ny",
     "Begin0 Part14:<14>x|15 EndPart15 Part30:<30>y|31 EndPart31 End31"},
    {"NoDelimiterGivesNoPart", "--BOUNDAR\r\ntext\r\n", "Begin0 End17"},
    {"MissingCloseEndsAtTheEnd", "--BOUNDARY\nx\n",
     "Begin0 Part11:<11>x[12,13]|13 EndPart13 End13"},
    {"BareBreaksAndEmptyParts", "--BOUNDARY\r--BOUNDARY\rx\r\r--BOUNDARY--\r",
     "Begin0 Part11:<11>|11 EndPart11 Part22:<22>x[23,24]|24 EndPart24 End38"},
    {"CaseMatters", "--BOUNDARY\r\n--boundary\r\n",
     "Begin0 Part12:<12>--boundary[22,24]|24 EndPart24 End24"},
    {"NothingIsSplitAfterTheClose", "--BOUNDARY--\r\n--BOUNDARY\r\nx", "Begin0 End27"},
};

// The line that may still become a delimiter is held back in pieces; it must come out whole.
TEST(MultipartMakerTest, DelimiterLinesDoNotDependOnHowTheBodyIsCut) {
  for (const BoundaryCase& c : kBoundaryCases) {
    for (std::size_t block : kBlocks) {
      SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(block));
      EXPECT_EQ(Parts("BOUNDARY", c.body, block), c.parts);
    }
  }
}

// A signed body: the content entity (a header and a line) and a signature part.
const std::string kSignedBody =
    "--B\r\nContent-Type: text/plain\r\n\r\nhello\r\n--B\r\nContent-Type: "
    "x\r\n\r\nsig\r\n--B--\r\n";

// The splitter gives the same receiver one run of lines for each part, so the plain recorder sees
// two entities. SignatureRemover lets only the first through, and the MessageMaker behind it
// therefore reads a single message.
TEST(MultipartSplitterTest, FeedsEachPartAsOneEntityAndSignatureRemoverOnlyTheFirst) {
  for (std::size_t block : kBlocks) {
    SCOPED_TRACE("block " + std::to_string(block));
    std::string log;
    LineRecorder lines(log);
    MultipartSplitter splitter(lines, "B");
    ReadLines(splitter, kSignedBody, block);
    EXPECT_EQ(log,
              "<5>Content-Type: text/plain[29,31][31,33]hello|38"
              "<45>Content-Type: x[60,62][62,64]sig|67");

    MessageRecorder message;
    MessageMaker maker(message);
    // The chain is built from its end, because each stage takes a reference to the next.
    SignatureRemover remover(maker);
    MultipartSplitter first(remover, "B");
    ReadLines(first, kSignedBody, block);
    EXPECT_EQ(message.log, "Begin5 content-type@5=(text/plain)/29 Body33:<33>hello|38 End38");
    // The range covers the entity's header lines as well as its text, and stops before the CR LF
    // at 38 that belongs to the delimiter.
    EXPECT_EQ(remover.ContentBegin(), 5u);
    EXPECT_EQ(remover.ContentEnd(), 38u);
  }
}

// The signed bytes use CR LF whatever break the body had, so they can be longer than their source:
// "a\nb" fills 4 to 7 in the body, three bytes, but four are signed. ContentBegin and ContentEnd
// keep counting the body's own bytes.
TEST(SignatureSplitterTest, SignedBytesAreTheFirstPartsLinesJoinedByCRLF) {
  for (std::size_t block : kBlocks) {
    SCOPED_TRACE("block " + std::to_string(block));
    std::string contentLog;
    std::string signatureLog;
    std::string signedBytes;
    LineRecorder content(contentLog);
    LineRecorder signature(signatureLog);
    StringReceiver bytes(signedBytes);
    SignatureSplitter splitter(content, bytes, signature);
    MultipartSplitter parts(splitter, "B");
    ReadLines(parts, "--B\na\nb\n--B\nsig\n--B--\n", block);
    EXPECT_EQ(signedBytes, "a\r\nb");
    EXPECT_EQ(contentLog, "<4>a[5,6]b|7");
    EXPECT_EQ(splitter.ContentBegin(), 4u);
    EXPECT_EQ(splitter.ContentEnd(), 7u);
    EXPECT_EQ(signatureLog, "<12>sig|15");
  }
}

// "Begin", the content with its algorithms and the signature parts, each with its lines, "End".
class SignedRecorder : public MultipartSignedReceiver {
 public:
  void Begin() override { log += "Begin "; }
  LineReceiver& Content(HashAlgorithmSet algorithms) override {
    log += "Content{";
    // Logs the set in its own iteration order; 64 is SHA-1 and 672 is SHA-256.
    for (const std::int32_t nid : algorithms) {
      log += std::to_string(nid) + ";";
    }
    log += "}";
    return lines_;
  }
  LineReceiver& Signature() override {
    log += " Signature";
    return lines_;
  }
  void End() override { log += " End"; }

  std::string log;

 private:
  LineRecorder lines_{log};
};

// The message's lines through a MessageMaker into the receiver.
void ReadMessage(MessageReceiver& receiver, const std::string& message, std::size_t block) {
  MessageMaker maker(receiver);
  ReadLines(maker, message, block);
}

// The Content-Type is folded: micalg and boundary stand on a continuation line, so the splitter
// must join the lines before it knows how to split the body.
const std::string kSignedMessage =
    "Content-Type: multipart/signed; protocol=\"application/x-pkcs7-signature\";\r\n"
    " micalg=\"sha1,sha-256\"; boundary=B\r\nX-Other: y\r\n\r\n"
    "--B\r\ncontent\r\n--B\r\nsig\r\n--B--\r\n";

TEST(MultipartSignedSplitterTest, HandsTheFirstPartToContentAndTheRestToSignature) {
  for (std::size_t block : kBlocks) {
    SCOPED_TRACE("block " + std::to_string(block));
    SignedRecorder recorder;
    MultipartSignedSplitter splitter(recorder);
    ReadMessage(splitter, kSignedMessage, block);
    // The algorithms come with Content, before the first content byte, so a receiver can hash the
    // content as it passes. Offsets count from the start of the message: the headers and the blank
    // line take 125 bytes and "--B" with its break 5, which puts the content at 130.
    EXPECT_EQ(recorder.log, "Begin Content{64;672;}<130>content|137 Signature<144>sig|147 End");

    std::string contentLog;
    LineRecorder content(contentLog);
    MultipartSignedSignatureIgnorer ignorer(content);
    MultipartSignedSplitter contentOnly(ignorer);
    ReadMessage(contentOnly, kSignedMessage, block);
    EXPECT_EQ(contentLog, "<130>content|137");
  }
}

// The exception must come before the receiver hears anything, even Begin, as the empty log shows.
// A message with no Content-Type counts as unsigned too.
TEST(MultipartSignedSplitterTest, OtherTypesAreNotSignedMessages) {
  for (const char* message :
       {"Content-Type: text/plain\r\n\r\n--B\r\nx\r\n", "Subject: no type\r\n\r\nbody",
        "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nx"}) {
    SCOPED_TRACE(message);
    SignedRecorder recorder;
    MultipartSignedSplitter splitter(recorder);
    EXPECT_THROW(ReadMessage(splitter, message, 1024), NotASignedMessage);
    EXPECT_EQ(recorder.log, "");
  }
}

}  // namespace

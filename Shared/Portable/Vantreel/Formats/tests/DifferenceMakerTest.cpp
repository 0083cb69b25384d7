/*
 * Runs difference streams through the chain that rebuilds a new version from a base file:
 * DifferenceMaker parses the commands, DifferenceExpander carries them out against a FileReader,
 * and a RecordingReceiver collects the result. SetBase must come first, because it writes and
 * opens the file that the readers use. The tests cover the command encoding, streams split at
 * different points, malformed or oversized operands, reads past the base, and the size of the
 * writes that reach the output.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Formats/DifferenceExpander.h"
#include "Shared/Portable/Vantreel/Formats/DifferenceMaker.h"
#include "Shared/Portable/Vantreel/Formats/Errors.h"
#include "tests/fakes/FormatsTestSupport.h"
#include "tests/fakes/RecordingReceiver.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using Calls = std::vector<std::string>;

// A difference stream applied to a base file, the stream cut into the given blocks.
class DifferenceTest : public testing::Test {
 protected:
  void SetBase(const std::string& base) {
    WriteFile(scratch_.Path("base"), base);
    path_.Open(scratch_.Location("base"), false);
  }

  // Each call builds its own reader at offset 0, so copies and skips start from the front of the
  // base whatever an earlier call did. The blocks become separate Write calls.
  RecordingReceiver Apply(const std::vector<std::string>& blocks) {
    RecordingReceiver output;
    FileReader base(path_, 0);
    DifferenceExpander expander(base, output);
    DifferenceMaker maker(expander);
    maker.Begin();
    for (const std::string& block : blocks) {
      maker.Write(block.data(), block.data() + block.size());
    }
    maker.End();
    return output;
  }
  std::string ApplyWhole(const std::string& stream) { return Apply({stream}).bytes; }

  ScratchDirectory scratch_;
  WindowsPlatform::FileReadingPath path_;
};

TEST_F(DifferenceTest, CommandsRebuildTheNewVersion) {
  SetBase("abcdefgh");
  // The high four bits of a command choose the operation: 4 copies from the base, 2 skips in it, 1
  // inserts the bytes that follow. The low four bits give the operand's length in bytes, and the
  // operand comes lowest byte first. So 41 05 21 01 41 02 copies "abcde", skips "f" and copies
  // "gh".
  const struct {
    const char* name;
    std::string stream;
    std::string output;
  } kCases[] = {
      {"copy", Bytes({0x41, 0x05}), "abcde"},
      {"copy, skip, copy", Bytes({0x41, 0x05, 0x21, 0x01, 0x41, 0x02}), "abcdegh"},
      {"insert", Bytes({0x11, 0x03}) + "xyz", "xyz"},
      {"two-byte operand", Bytes({0x12, 0x02, 0x00}) + "AB", "AB"},
      {"empty insert", Bytes({0x11, 0x00, 0x41, 0x01}), "a"},
      {"four-byte operand", Bytes({0x24, 0x02, 0x00, 0x00, 0x00, 0x41, 0x01}), "c"},
      {"empty stream", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const RecordingReceiver output = Apply({c.stream});
    EXPECT_EQ(output.bytes, c.output);
    EXPECT_EQ(output.calls.front(), "Begin");
    EXPECT_EQ(output.calls.back(), "End");
  }
}

// Commands, operands and inserted data may be split anywhere.
TEST_F(DifferenceTest, OutputDoesNotDependOnHowTheStreamIsSplit) {
  SetBase("abcdefgh");
  const std::string stream =
      Bytes({0x41, 0x05, 0x21, 0x01, 0x12, 0x03, 0x00}) + "xyz" + Bytes({0x41, 0x02});
  const std::string expected = "abcdexyzgh";
  // The stream has 12 bytes, so the cuts run from 0 to 12; the two outer ones also pass an empty
  // block.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(Apply({stream.substr(0, cut), stream.substr(cut)}).bytes, expected);
  }
  // One byte per Write makes the maker carry its state across every boundary, inside operands and
  // inserted data alike.
  std::vector<std::string> single;
  for (char c : stream) {
    single.emplace_back(1, c);
  }
  EXPECT_EQ(Apply(single).bytes, expected);
}

TEST_F(DifferenceTest, IllFormedStreamsFailWhereTheFaultShows) {
  SetBase("abcdefgh");
  RecordingReceiver output;
  FileReader base(path_, 0);
  DifferenceExpander expander(base, output);

  // Operand lengths 5 and 0 fail at the command byte.
  for (int command : {0x15, 0x10}) {
    // A fresh maker for each case, since the one before was left in the middle of a failed stream.
    DifferenceMaker maker(expander);
    maker.Begin();
    const char byte = static_cast<char>(command);
    EXPECT_THROW(maker.Write(&byte, &byte + 1), IllFormedDifferenceData) << command;
  }
  // An unknown operation fails once its operand is complete.
  {
    DifferenceMaker maker(expander);
    maker.Begin();
    const char command = static_cast<char>(0x81);
    const char operand = 0;
    // 0x81 is operation 8 with a one-byte operand. The command byte alone must be accepted, so
    // this Write stands outside the expectation.
    maker.Write(&command, &command + 1);
    EXPECT_THROW(maker.Write(&operand, &operand + 1), IllFormedDifferenceData);
  }
  // A stream that ends inside inserted data or inside an operand fails at End.
  for (const std::string& stream :
       {Bytes({0x11, 0x10}), Bytes({0x12, 0x10}), Bytes({0x11, 0x02}) + "x"}) {
    // Drops the calls of earlier cases, so that back() below speaks of this stream. The streams
    // lack, in turn, all 16 inserted bytes, the second operand byte, and one of two inserted
    // bytes.
    output.calls.clear();
    DifferenceMaker maker(expander);
    maker.Begin();
    maker.Write(stream.data(), stream.data() + stream.size());
    EXPECT_THROW(maker.End(), IllFormedDifferenceData);
    EXPECT_NE(output.calls.back(), "End");
  }
}

// A bounded maker refuses an operand above its bound before acting on it, whatever the operation;
// the bound itself passes.
TEST_F(DifferenceTest, ABoundedMakerRefusesLargerOperands) {
  SetBase("abcdefgh");
  struct Case {
    std::string stream;
    bool refused;
  };
  const Case cases[] = {
      {Bytes({0x44, 0x00, 0x00, 0x00, 0x80}), true},   // copy 2^31
      {Bytes({0x24, 0x00, 0x00, 0x00, 0x80}), true},   // skip 2^31
      {Bytes({0x14, 0x00, 0x00, 0x00, 0x80}), true},   // literal 2^31
      {Bytes({0x24, 0xFF, 0xFF, 0xFF, 0x7F}), false},  // skip 2^31 - 1
  };
  for (const Case& c : cases) {
    RecordingReceiver output;
    FileReader base(path_, 0);
    DifferenceExpander expander(base, output);
    // The bound is 2^31 - 1. The operand bytes 00 00 00 80 read as 0x80000000, one above it, and
    // FF FF FF 7F as exactly the bound.
    DifferenceMaker maker(expander, 2147483647);
    maker.Begin();
    if (c.refused) {
      EXPECT_THROW(maker.Write(c.stream.data(), c.stream.data() + c.stream.size()),
                   IllFormedDifferenceData);
      EXPECT_EQ(output.bytes, "");
    } else {
      maker.Write(c.stream.data(), c.stream.data() + c.stream.size());
      // The base has only eight bytes, yet the skip succeeds: it just moves the position, and
      // missing data shows when a later copy reads there.
      EXPECT_EQ(base.Position(), 2147483647u);
    }
  }
}

TEST_F(DifferenceTest, CopyPastTheEndOfTheBaseRaisesNoMoreData) {
  SetBase("abcdefgh");
  EXPECT_THROW(ApplyWhole(Bytes({0x41, 0x09})), NoMoreData);
  // Skipping all eight bytes is allowed; the copy of one byte after it fails. Skipping seven
  // leaves "h" to copy.
  EXPECT_THROW(ApplyWhole(Bytes({0x21, 0x08, 0x41, 0x01})), NoMoreData);
  EXPECT_EQ(ApplyWhole(Bytes({0x21, 0x07, 0x41, 0x01})), "h");
}

TEST_F(DifferenceTest, LongCopiesArriveInWritesOfAtMost32KiB) {
  const std::string base = RandomBytes(100'000);
  SetBase(base);
  // Skip 1,000, copy 70,000 (0x011170).
  const RecordingReceiver output = Apply({Bytes({0x22, 0xE8, 0x03, 0x43, 0x70, 0x11, 0x01})});
  // 70,000 bytes are two full pieces of 32,768 and a rest of 4,464. The skip before them produces
  // no Write.
  EXPECT_EQ(output.calls, (Calls{"Begin", "Write 32768", "Write 32768", "Write 4464", "End"}));
  EXPECT_EQ(output.bytes, base.substr(1'000, 70'000));
}

}  // namespace

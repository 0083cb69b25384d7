/*
 * Checks receivers that measure, parse, forward or store a byte stream, each used through the same
 * sequence of Begin, Write and End. WriteText turns a string into the two pointers that Write
 * takes. Inputs are split over several writes, as a receiver must carry its state from one block
 * to the next, and a second Begin on the same receiver shows whether that state is reset.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/AsciiCaseFilters.h"
#include "Shared/Portable/Vantreel/Data/BufferFiller.h"
#include "Shared/Portable/Vantreel/Data/ChecksumReceiver.h"
#include "Shared/Portable/Vantreel/Data/DataCounter.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/ProgressMakingDataReceiver.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Data/Uint64Maker.h"

namespace {

void WriteText(DataReceiver& receiver, const std::string& text) {
  receiver.Write(text.data(), text.data() + text.size());
}

// The CRC computed bit by bit, without a table.
std::uint32_t BitwiseCRC(const std::string& bytes) {
  // The register starts with all bits set and is returned without a final inversion, as
  // ChecksumReceiver reports it; the check value for the nine digits is therefore compared after a
  // ~.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) {
    crc ^= static_cast<std::uint32_t>(byte) << 24;
    for (int bit = 0; bit < 8; ++bit) {
      // The top bit is tested before the shift drops it: if it was set, the constant is folded
      // into the shifted register.
      crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
  }
  return crc;
}

TEST(ChecksumReceiverTest, RegisterFollowsTheContainerCRC) {
  ChecksumReceiver checksum;
  checksum.Begin();
  checksum.End();
  EXPECT_EQ(checksum.Register(), 0xFFFFFFFFu);

  checksum.Begin();
  WriteText(checksum, "12345");
  WriteText(checksum, "6789");
  checksum.End();
  EXPECT_EQ(~checksum.Register(), 0xFC891918u);

  std::string everyByte;
  for (int b = 255; b >= 0; --b) {
    everyByte.push_back(static_cast<char>(b));
  }
  checksum.Begin();  // starts over
  WriteText(checksum, everyByte);
  EXPECT_EQ(checksum.Register(), BitwiseCRC(everyByte));

  // Eight bytes are taken at a time: no length or split into blocks may change the register.
  std::string bytes;
  for (int i = 0; i < 1100; ++i) {
    // Only the low eight bits stay. Those of the first term repeat every 256 positions, but i >> 3
    // has grown by 32 by then, so bytes 256 apart differ.
    bytes.push_back(static_cast<char>((i * 7919 + 13) ^ (i >> 3)));
  }
  for (const std::size_t length : {1, 7, 8, 9, 15, 16, 17, 1000}) {
    for (const std::size_t offset : {0, 1, 3, 7}) {
      for (const std::size_t block : {1, 3, 8, 13, 1100}) {
        SCOPED_TRACE(std::to_string(length) + " bytes from " + std::to_string(offset) +
                     ", blocks of " + std::to_string(block));
        const std::string part = bytes.substr(offset, length);
        checksum.Begin();
        for (std::size_t at = 0; at < part.size(); at += block) {
          WriteText(checksum, part.substr(at, block));
        }
        EXPECT_EQ(checksum.Register(), BitwiseCRC(part));
      }
    }
  }
}

TEST(DataCounterTest, CountsAndSticksAtTheTopOnOverflow) {
  DataCounter counter;
  counter.Begin();
  WriteText(counter, "abc");
  WriteText(counter, "");
  WriteText(counter, "de");
  EXPECT_EQ(counter.Count(), 5u);
  EXPECT_FALSE(counter.HasOverflowed());

  // The counter never reads the bytes, so blocks of 2^62 bytes can be described by their bounds.
  const char* const begin = reinterpret_cast<const char*>(std::uintptr_t(0x1000));
  const char* const end = begin + (std::uint64_t(1) << 62);
  // Three writes bring the count to 5 + 3 * 2^62, which still fits; the fourth would make it 2^64
  // + 5, so the count stays at its maximum instead of wrapping to 5.
  for (int i = 0; i < 4; ++i) {
    counter.Write(begin, end);
  }
  EXPECT_EQ(counter.Count(), 0xFFFFFFFFFFFFFFFFu);
  EXPECT_TRUE(counter.HasOverflowed());
  WriteText(counter, "x");
  EXPECT_EQ(counter.Count(), 0xFFFFFFFFFFFFFFFFu);

  counter.Begin();
  EXPECT_EQ(counter.Count(), 0u);
  EXPECT_FALSE(counter.HasOverflowed());
}

TEST(Uint64MakerTest, StoresOnlyAValidNumeral) {
  struct Case {
    const char* text;
    bool stored;
    std::uint64_t value;
  } const cases[] = {
      {"18446744073709551615", true, 18446744073709551615u},
      {"18446744073709551616", false, 0},
      {"99999999999999999999", false, 0},
      {" 1 2 ", true, 12},
      {"\t007", true, 7},
      {"12a", false, 0},
      {"12-", false, 0},
      {"   ", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.text) + (bytewise ? ", byte by byte" : ""));
      // No case yields this value, so a refused numeral shows as an untouched target.
      // 18446744073709551616 is one more than the largest 64-bit value; a wrapped result would
      // store 0.
      std::uint64_t target = 4242;
      Uint64Maker maker(target);
      maker.Begin();
      const std::string text = c.text;
      if (bytewise) {
        for (char byte : text) {
          maker.Write(&byte, &byte + 1);
        }
      } else {
        WriteText(maker, text);
      }
      maker.End();
      EXPECT_EQ(target, c.stored ? c.value : 4242u);
    }
  }
}

struct RecordingProgress : ProgressReceiver {
  void Progress(double fraction) override { fractions.push_back(fraction); }
  std::vector<double> fractions;
};

TEST(ProgressMakingDataReceiverTest, ReportsTheShareOfTheExpectedBytes) {
  std::string forwarded;
  StringReceiver next(forwarded);
  RecordingProgress progress;
  ProgressMakingDataReceiver stage(next, progress, 4);
  stage.Begin();
  WriteText(stage, "a");
  WriteText(stage, "bcd");
  stage.End();
  EXPECT_EQ(forwarded, "abcd");
  // Begin reports 0, then each write its running share: 1 of 4 bytes is 0.25, 4 of 4 is 1. End
  // adds no report. These fractions are exact in binary, so they can be compared with ==.
  EXPECT_EQ(progress.fractions, (std::vector<double>{0.0, 0.25, 1.0}));

  progress.fractions.clear();
  stage.SetExpectedBytes(0);  // nothing expected: any byte completes it
  stage.Begin();
  WriteText(stage, "x");
  EXPECT_EQ(progress.fractions, (std::vector<double>{0.0, 1.0}));
}

TEST(BufferFillerTest, FillsTheWindowThroughTheFilterAndCutsTheRest) {
  char buffer[5];
  MutableByteRange window(buffer, buffer + 5);
  BufferFiller filler(window, Ascii::CaseLoweringFilter::Instance());
  filler.Begin();
  WriteText(filler, "ABc");
  // Two places are left, so d and e are stored and FG is dropped without an error. The filler
  // moves the caller's own window.position, which is why the stored length can be read from it.
  WriteText(filler, "DEFG");
  EXPECT_EQ(std::string(buffer, window.position), "abcde");

  filler.Begin();  // back to the start of the window
  WriteText(filler, "Q");
  EXPECT_EQ(std::string(buffer, window.position), "q");
  filler.End();
  EXPECT_THROW(WriteText(filler, "z"), NullBufferFiller);

  // Begin alone does not attach a window: writing fails as it does after End.
  BufferFiller unattached;
  unattached.Begin();
  EXPECT_THROW(WriteText(unattached, "z"), NullBufferFiller);
}

}  // namespace

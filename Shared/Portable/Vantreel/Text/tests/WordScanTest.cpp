#include "Shared/Portable/Vantreel/Text/WordScan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// Every byte value at every place of texts longer and shorter than a word, among bytes that are
// never found (letters, HTAB, bytes above 0x7F): a byte sought is found at its place, wherever the
// words fall, and bytes sought above it in the same word do not hide it.
TEST(WordScanTest, FindsEveryByteSoughtAtEveryPlace) {
  const std::string filler = "aZ\t~\x80\xFF" "0 ";
  for (std::size_t length = 1; length <= 19; ++length) {
    for (std::size_t place = 0; place < length; ++place) {
      for (int value = 0; value < 256; ++value) {
        std::string text;
        for (std::size_t i = 0; i < length; ++i) {
          text += filler[(i + length) % filler.size()];
        }
        text[place] = static_cast<char>(value);
        if (place + 1 < length) {
          text[place + 1] = '\n';  // a later byte sought in the same word
        }
        if (place + 2 < length) {
          text[place + 2] = '?';  // and one that FindAnyOf seeks
        }
        SCOPED_TRACE("length " + std::to_string(length) + ", place " + std::to_string(place) +
                     ", byte " + std::to_string(value));
        const char* begin = text.data();
        const char* end = text.data() + text.size();
        const bool lineBreak = value == '\r' || value == '\n';
        const bool control = (value < 0x20 && value != '\t') || value == 0x7F;
        const std::size_t later = place + 1 < length ? place + 1 : length;
        EXPECT_EQ(FindLineBreak(begin, end) - begin,
                  static_cast<std::ptrdiff_t>(lineBreak ? place : later));
        EXPECT_EQ(FindControlByte(begin, end) - begin,
                  static_cast<std::ptrdiff_t>(control ? place : later));
        const bool any = value == '%' || value == '/' || value == '?' || value == '#';
        EXPECT_EQ(FindAnyOf(begin, end, '%', '/', '?', '#') - begin,
                  static_cast<std::ptrdiff_t>(any ? place : std::min(place + 2, length)));
      }
    }
  }
  const std::string none = "GET /a/b HTTP/1.1\tx\x80\xFF~";
  EXPECT_EQ(FindLineBreak(none.data(), none.data() + none.size()), none.data() + none.size());
  EXPECT_EQ(FindControlByte(none.data(), none.data() + none.size()), none.data() + none.size());
}

}  // namespace

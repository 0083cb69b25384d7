#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Data/LineReceiver.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "fuzz/FuzzSupport.h"

// What the targets of stream parsers share: bytes as text, one stream written in blocks, lines cut
// by the rule, a line receiver that logs its calls and checks what every stream of lines must
// hold, and a Base64 decoder written from the alphabet.

inline UText<UTF8> FuzzText(std::string_view bytes) noexcept {
  return UText<UTF8>(bytes.data(), bytes.data() + bytes.size());
}

// Writes the bytes into the receiver as one stream (Begin, Write..., End) in blocks of `block`
// bytes (at least 1).
inline void WriteInBlocks(DataReceiver& receiver, std::string_view bytes, std::size_t block) {
  receiver.Begin();
  for (std::size_t at = 0; at < bytes.size(); at += block) {
    const std::string_view piece = bytes.substr(at, block);
    receiver.Write(piece.data(), piece.data() + piece.size());
  }
  receiver.End();
}

// One line of a byte stream as a LineMaker cuts it: its text from `start` to `end`, its break from
// `end` to `breakEnd` (empty for the last line).
struct FuzzLine {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t breakEnd = 0;
};

// The lines of the bytes, written from the rule: a break is CR LF, LF CR, CR or LF. There is
// always a last line, empty when the bytes end with a break.
inline std::vector<FuzzLine> CutLines(std::string_view bytes) {
  std::vector<FuzzLine> lines;
  std::size_t start = 0;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    const char byte = bytes[at];
    if (byte == '\r' || byte == '\n') {
      const char pair = byte == '\r' ? '\n' : '\r';
      const std::size_t breakEnd = at + 1 < bytes.size() && bytes[at + 1] == pair ? at + 2 : at + 1;
      lines.push_back({start, at, breakEnd});
      start = breakEnd;
      at = breakEnd - 1;
    }
  }
  lines.push_back({start, bytes.size(), bytes.size()});
  return lines;
}

// Logs one or more streams of lines as "<begin>", the text pieces (joined), "[start,end]" for each
// break and "|total". It checks, against the bytes whose offsets the lines carry: no piece holds
// CR or LF; each break is one or two CR/LF bytes of the source at its offsets; the offsets of a
// stream never go back and stay within the source; and the pieces with the breaks give back the
// source's bytes from the stream's begin to its total. Joined() is the last stream's lines joined
// by CR LF.
class FuzzLineLog : public LineReceiver {
 public:
  explicit FuzzLineLog(std::string_view source) noexcept : source_(source) {}

  void Begin(std::uint64_t start) override {
    FUZZ_CHECK(!open_);
    FUZZ_CHECK(start <= source_.size());
    open_ = true;
    begin_ = position_ = start;
    bytes_.clear();
    joined_.clear();
    log += "<" + std::to_string(start) + ">";
  }
  void Text(UText<UTF8> piece) override {
    FUZZ_CHECK(open_);
    FUZZ_CHECK(piece.View().find_first_of("\r\n") == std::string_view::npos);
    log.append(piece.begin(), piece.end());
    bytes_.append(piece.begin(), piece.end());
    joined_.append(piece.begin(), piece.end());
  }
  void LineBreak(std::uint64_t start, std::uint64_t end) override {
    FUZZ_CHECK(open_);
    FUZZ_CHECK(position_ <= start && start < end && end - start <= 2 && end <= source_.size());
    const std::string_view lineBreak = source_.substr(start, end - start);
    FUZZ_CHECK(lineBreak.find_first_not_of("\r\n") == std::string_view::npos);
    position_ = end;
    bytes_.append(lineBreak);
    joined_ += "\r\n";
    log += "[" + std::to_string(start) + "," + std::to_string(end) + "]";
  }
  void End(std::uint64_t total) override {
    FUZZ_CHECK(open_);
    FUZZ_CHECK(position_ <= total && total <= source_.size());
    FUZZ_CHECK(bytes_ == source_.substr(begin_, total - begin_));
    open_ = false;
    log += "|" + std::to_string(total);
  }

  bool IsOpen() const noexcept { return open_; }
  const std::string& Joined() const noexcept { return joined_; }

  std::string log;

 private:
  std::string_view source_;
  bool open_ = false;
  std::uint64_t begin_ = 0;
  std::uint64_t position_ = 0;
  std::string bytes_;   // the pieces and breaks of the open stream
  std::string joined_;  // its pieces joined by CR LF
};

// Base64 decoded from the definition: bytes outside the alphabet are skipped, 6 bits per
// character, whole bytes only.
inline std::string DecodeBase64ByTheAlphabet(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const std::size_t value = kAlphabet.find(c);
    if (value == std::string_view::npos) {
      continue;
    }
    bits = bits << 6 | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes += static_cast<char>(bits >> count);
    }
  }
  return bytes;
}

#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Data/LineReceiver.h"
#include "Shared/Portable/Vantreel/Data/MessageReceiver.h"

// Recorders that write every call into one log, so that a test compares a whole stream of calls
// and offsets with one string, whatever the block sizes that produced it.

// Lines: "<start>", the text pieces as they come (joined), "[breakStart,breakEnd]", "|total".
class LineRecorder : public LineReceiver {
 public:
  explicit LineRecorder(std::string& log) : log_(log) {}
  void Begin(std::uint64_t start) override { log_ += "<" + std::to_string(start) + ">"; }
  void Text(UText<UTF8> piece) override {
    EXPECT_EQ(piece.View().find_first_of("\r\n"), std::string_view::npos) << "a break in Text";
    log_ += piece.StdString();
  }
  void LineBreak(std::uint64_t start, std::uint64_t end) override {
    log_ += "[" + std::to_string(start) + "," + std::to_string(end) + "]";
  }
  void End(std::uint64_t total) override { log_ += "|" + std::to_string(total); }

 private:
  std::string& log_;
};

// A value: "(" at Begin, the bytes, ")" at End.
class ValueRecorder : public DataReceiver {
 public:
  explicit ValueRecorder(std::string& log) : log_(log) {}
  void Begin() override { log_ += "("; }
  void Write(const char* begin, const char* end) override { log_.append(begin, end); }
  void End() override { log_ += ")"; }

 private:
  std::string& log_;
};

// A message: "Begin0 ", each field as "name@offset=(value)/endOffset ", "Body8:" and the body's
// lines as LineRecorder writes them, " End12".
class MessageRecorder : public MessageReceiver {
 public:
  void Begin(std::uint64_t offset) override { log += "Begin" + std::to_string(offset) + " "; }
  DataReceiver& Header(std::uint64_t offset, UText<UTF8> name) override {
    log += name.StdString() + "@" + std::to_string(offset) + "=";
    return value_;
  }
  void EndHeader(std::uint64_t offset) override { log += "/" + std::to_string(offset) + " "; }
  LineReceiver& Body(std::uint64_t offset) override {
    log += "Body" + std::to_string(offset) + ":";
    return body_;
  }
  void End(std::uint64_t total) override { log += " End" + std::to_string(total); }

  std::string log;

 private:
  ValueRecorder value_{log};
  LineRecorder body_{log};
};

// Writes the bytes into the receiver as one stream cut into blocks of "block" bytes.
inline void WriteInBlocks(DataReceiver& receiver, const std::string& bytes, std::size_t block) {
  receiver.Begin();
  for (std::size_t at = 0; at < bytes.size(); at += block) {
    const std::size_t n = std::min(block, bytes.size() - at);
    receiver.Write(bytes.data() + at, bytes.data() + at + n);
  }
  receiver.End();
}

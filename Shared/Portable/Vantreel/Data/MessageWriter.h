#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/HeaderLineWriter.h"
#include "Shared/Portable/Vantreel/Data/LineMaker.h"
#include "Shared/Portable/Vantreel/Data/LineReceiver.h"
#include "Shared/Portable/Vantreel/Data/MessageReceiver.h"

// Writes a message as lines into an output LineReceiver (a LineFlattener with CR LF makes bytes):
// each field becomes "name: value" and a line break, a value that holds line breaks is folded into
// continuation lines that start with a TAB, Body writes the empty line and passes the body's Text
// and LineBreak calls on (its Begin and End go nowhere), and Begin and End begin and end the
// output. Ownership: the output is borrowed and set before Begin; the receivers it returns belong
// to it.
class MessageWriter : public MessageReceiver {
 public:
  MessageWriter() noexcept;
  explicit MessageWriter(LineReceiver& output) noexcept;
  MessageWriter(const MessageWriter&) = delete;
  MessageWriter& operator=(const MessageWriter&) = delete;
  void SetOutput(LineReceiver& output) noexcept;

  void Begin(std::uint64_t offset) override;
  DataReceiver& Header(std::uint64_t offset, UText<UTF8> name) override;
  void EndHeader(std::uint64_t offset) override;
  LineReceiver& Body(std::uint64_t offset) override;
  void End(std::uint64_t total) override;

 private:
  // The body's lines, without the body's own Begin and End.
  class MessageBodyWriter : public LineReceiver {
   public:
    explicit MessageBodyWriter(LineReceiver*& output) noexcept : output_(output) {}
    void Begin(std::uint64_t) override {}
    void Text(UText<UTF8> piece) override { output_->Text(piece); }
    void LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) override {
      output_->LineBreak(breakStart, breakEnd);
    }
    void End(std::uint64_t) override {}

   private:
    LineReceiver*& output_;
  };

  LineReceiver* output_ = nullptr;
  HeaderLineWriter headerLines_;
  LineMaker valueLines_{headerLines_};
  MessageBodyWriter body_{output_};
};

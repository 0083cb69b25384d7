/*
 * Runs a state machine over header lines and streams each value to the receiver the target returns
 * for its name. A field stays open past its line break, because only the next line's first byte
 * tells whether the value continues. Begin must come first, since it installs the ignoring
 * receiver that CloseField ends when no field is open.
 */
#include "Shared/Portable/Vantreel/Data/HeaderMaker.h"

#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"

namespace {
bool IsBlank(char byte) { return byte == ' ' || byte == '\t'; }
}  // namespace

void HeaderMaker::Begin(std::uint64_t startOffset) {
  state_ = State::kLineStart;
  nameLength_ = 0;
  value_ = &IgnoreDataReceiver::Instance();
  breakStart_ = startOffset;
  breakEnd_ = startOffset;
  fieldOpen_ = false;
}

void HeaderMaker::LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) {
  breakStart_ = breakStart;
  breakEnd_ = breakEnd;
  state_ = State::kLineStart;
}

void HeaderMaker::CloseField(std::uint64_t offset) {
  DataReceiver* value = value_;
  // Replaced before End runs, so later writes cannot reach the old value even if End throws.
  value_ = &IgnoreDataReceiver::Instance();
  value->End();
  if (fieldOpen_) {
    fieldOpen_ = false;
    target_->EndHeader(offset);
  }
}

void HeaderMaker::Text(UText<UTF8> piece) {
  const char* p = piece.begin();
  const char* const end = piece.end();
  while (p < end) {
    switch (state_) {
      case State::kLineStart:
        if (IsBlank(*p)) {
          // The lines "a: b" and "  c" give the value "b", " " and "c".
          value_->Write(" ", " " + 1);
        } else {
          CloseField(breakStart_);
          nameLength_ = 0;
        }
        state_ = IsBlank(*p) ? State::kSkipBlanks : State::kReadName;
        break;
      case State::kReadName: {
        while (p < end && *p != ':') {
          if (nameLength_ < kNameBufferBytes) {
            name_[nameLength_++] = AsciiLowerCase(*p);
          }
          ++p;
        }
        if (p == end) {
          break;
        }
        ++p;  // the ":"
        // A full buffer cannot tell 48 bytes from more, so both are dropped, and value_ still
        // ignores what follows.
        if (nameLength_ < kNameBufferBytes) {
          DataReceiver& value = target_->Header(breakEnd_, UText<UTF8>(name_, name_ + nameLength_));
          fieldOpen_ = true;
          value_ = &value;
          value.Begin();
        }
        state_ = State::kSkipBlanks;
        break;
      }
      case State::kSkipBlanks:
        while (p < end && IsBlank(*p)) {
          ++p;
        }
        if (p < end) {
          state_ = State::kReadValue;
        }
        break;
      case State::kReadValue:
        value_->Write(p, end);
        p = end;
        break;
    }
  }
}

void HeaderMaker::End(std::uint64_t totalLength) {
  // For "a:b\r\n" counted from 0, the total 5 equals breakEnd_, so the field ends at 3.
  CloseField(totalLength == breakEnd_ ? breakStart_ : totalLength);
}

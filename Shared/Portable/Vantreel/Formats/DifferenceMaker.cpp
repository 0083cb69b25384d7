/*
 * Parses a byte stream of difference commands and drives a receiver with them. The parser's state
 * lives in fields, so a command may be split anywhere between Write calls. Pending insert bytes
 * are served first, then operand bytes, and otherwise a byte starts a new command.
 */
#include "Shared/Portable/Vantreel/Formats/DifferenceMaker.h"

#include <algorithm>

#include "Shared/Portable/Vantreel/Formats/Errors.h"

namespace {

constexpr std::uint8_t kInsert = 0x10;
constexpr std::uint8_t kSkip = 0x20;
constexpr std::uint8_t kCopy = 0x40;

}  // namespace

void DifferenceMaker::Begin() {
  operandBytesExpected_ = 0;
  insertBytesExpected_ = 0;
  receiver_->Begin();
}

void DifferenceMaker::Write(const char* begin, const char* end) {
  while (begin < end) {
    if (insertBytesExpected_ != 0) {
      const std::uint32_t piece = static_cast<std::uint32_t>(
          std::min<std::size_t>(insertBytesExpected_, static_cast<std::size_t>(end - begin)));
      receiver_->Literal(begin, begin + piece);
      insertBytesExpected_ -= piece;
      begin += piece;
      continue;
    }
    const std::uint8_t byte = static_cast<std::uint8_t>(*begin++);
    if (operandBytesExpected_ != 0) {
      // Operand bytes come lowest first: 42 00 01 is a copy with a two-byte operand, 256.
      operand_ |= static_cast<std::uint32_t>(byte) << shift_;
      shift_ += 8;
      if (--operandBytesExpected_ == 0) {
        Execute();
      }
      continue;
    }
    const std::uint32_t length = byte & 0x0F;
    // At most four bytes keeps the shift within the 32-bit operand.
    if (length < 1 || length > 4) {
      throw IllFormedDifferenceData();
    }
    operation_ = byte & 0xF0;
    operand_ = 0;
    shift_ = 0;
    operandBytesExpected_ = length;
  }
}

void DifferenceMaker::Execute() {
  if (operand_ > maxOperand_) {
    throw IllFormedDifferenceData();
  }
  switch (operation_) {
    case kInsert:
      // A zero operand leaves nothing pending, so the next byte is read as a command.
      insertBytesExpected_ = operand_;
      break;
    case kSkip:
      receiver_->Skip(operand_);
      break;
    case kCopy:
      receiver_->Copy(operand_);
      break;
    default:
      throw IllFormedDifferenceData();
  }
}

void DifferenceMaker::End() {
  // Data that stops inside an operand or an insert is refused, and the receiver is not ended.
  if (operandBytesExpected_ != 0 || insertBytesExpected_ != 0) {
    throw IllFormedDifferenceData();
  }
  receiver_->End();
}

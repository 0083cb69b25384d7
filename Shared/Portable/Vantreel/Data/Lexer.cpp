/*
 * Drives one open lexeme at a time across writes, advancing offset_ by however far each Consume
 * moved the front of the input.
 */
#include "Shared/Portable/Vantreel/Data/Lexer.h"

void Lexer::Begin() {
  current_ = nullptr;
  start_ = 0;
  offset_ = 0;
  acceptor_->BeginInput();
}

void Lexer::Write(const char* begin, const char* end) {
  ConstByteRange input(begin, end);
  while (!input.IsEmpty()) {
    if (current_ == nullptr) {
      current_ = &LexemeFor(*input.begin);
      start_ = offset_;
      current_->Begin(start_);
    }
    const char* const before = input.begin;
    const bool complete = current_->Consume(start_, offset_, input);
    offset_ += static_cast<std::uint64_t>(input.begin - before);
    if (complete) {
      current_ = nullptr;
    }
  }
}

void Lexer::End() {
  if (current_ != nullptr) {
    Lexeme* const open = current_;
    // Cleared before the call, so a failure raised by the lexeme's End leaves none open.
    current_ = nullptr;
    open->End(start_, offset_);
  }
  acceptor_->EndInput(offset_);
}

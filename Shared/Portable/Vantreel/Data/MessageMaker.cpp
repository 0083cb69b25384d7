/*
 * Routes lines through lines_, which points to the header maker until the first empty line and to
 * the body's receiver afterwards. Emptiness is tracked across Text calls, since a line may arrive
 * in several pieces or none.
 */
#include "Shared/Portable/Vantreel/Data/MessageMaker.h"

void MessageMaker::Begin(std::uint64_t startOffset) {
  header_.SetTarget(*receiver_);
  lines_ = &header_;
  lineIsEmpty_ = true;
  inHeader_ = true;
  receiver_->Begin(startOffset);
  header_.Begin(startOffset);
}

void MessageMaker::Text(UText<UTF8> piece) {
  if (piece.IsEmpty()) {
    return;
  }
  lineIsEmpty_ = false;
  lines_->Text(piece);
}

void MessageMaker::LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) {
  if (lineIsEmpty_ && inHeader_) {
    inHeader_ = false;
    // Ends the header before Body is requested, as the receiver's call order requires.
    header_.End(breakStart);
    LineReceiver& body = receiver_->Body(breakEnd);
    lines_ = &body;
    body.Begin(breakEnd);
  } else {
    lines_->LineBreak(breakStart, breakEnd);
  }
  lineIsEmpty_ = true;
}

void MessageMaker::End(std::uint64_t totalLength) {
  lines_->End(totalLength);
  if (inHeader_) {
    inHeader_ = false;
    LineReceiver& body = receiver_->Body(totalLength);
    body.Begin(totalLength);
    body.End(totalLength);
  }
  receiver_->End(totalLength);
}

/*
 * Collects the reply head as text, then routes the body through a chain of receivers. Status,
 * Header and EndHeader append to one buffer; Body ends it, lets the handler read it and only then
 * decides where the bytes go. A stored body runs from the counter, through the tee if there is a
 * copy, to the remembering sink and the file sink. The calls must come in the protocol's order,
 * because Body relies on the status and the finished head.
 */
#include "Relay/GatherService/SiteGather/HeaderHandlerResponseReceiver.h"

#include "Relay/GatherService/SiteGather/Errors.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

void HeaderHandlerResponseReceiver::RememberingSink::Begin() {
  writebackFrom_ = 0;
  try {
    owner_.fileSink_->Begin();
  } catch (...) {
    owner_.fileFailure_ = std::current_exception();
    throw;
  }
}

void HeaderHandlerResponseReceiver::RememberingSink::Write(const char* begin, const char* end) {
  // The file sink exists only after Body has made it; this receiver is linked into the chain after
  // that, so the access needs no check.
  try {
    owner_.fileSink_->Write(begin, end);
  } catch (...) {
    owner_.fileFailure_ = std::current_exception();
    throw;
  }
  const std::uint64_t written = owner_.fileSink_->Position();
  // Hands over all bytes since the last hand-over, not a fixed block: with 8388608 as the step, a
  // position of 8400000 after a start at 0 passes on 8400000 bytes, and the next range starts
  // there.
  if (written - writebackFrom_ >= kWritebackBytes) {
    owner_.file_.StartWriteback(writebackFrom_, written - writebackFrom_);
    writebackFrom_ = written;
  }
}

void HeaderHandlerResponseReceiver::RememberingSink::End() {
  try {
    owner_.fileSink_->End();
  } catch (...) {
    owner_.fileFailure_ = std::current_exception();
    throw;
  }
}

void HeaderHandlerResponseReceiver::CountedBody::Begin() {
  count_ = 0;
  if (next_ != nullptr) {
    next_->Begin();
  }
}

void HeaderHandlerResponseReceiver::CountedBody::Write(const char* begin, const char* end) {
  count_ += static_cast<std::uint64_t>(end - begin);
  if (next_ != nullptr) {
    next_->Write(begin, end);
  }
}

void HeaderHandlerResponseReceiver::CountedBody::End() {
  if (next_ != nullptr) {
    next_->End();
  }
}

HeaderHandlerResponseReceiver::HeaderHandlerResponseReceiver(HeaderHandler& handler,
                                                             const FileLocation& target,
                                                             VolumeRoom& room,
                                                             DataReceiver* bodyCopy)
    : handler_(handler), target_(target), bodyCopy_(bodyCopy), room_(room) {}

void HeaderHandlerResponseReceiver::Status(std::int32_t code, UText<UTF8> reason) {
  status_ = code;
  head_.AppendText("http/1.0 ");
  head_.AppendText(FormatDecimal<Int32>(code));
  head_.AppendText(" ");
  head_.AppendText(reason);
  head_.AppendText("\r\n");
}

DataReceiver& HeaderHandlerResponseReceiver::Header(UText<UTF8> name) {
  head_.AppendText(name);
  head_.AppendText(": ");
  // The caller writes the header's value into this receiver, which ends in the same head buffer,
  // right after the name and colon.
  return headValue_;
}

void HeaderHandlerResponseReceiver::EndHeader() { head_.AppendText("\r\n"); }

DataReceiver& HeaderHandlerResponseReceiver::Body() {
  head_.AppendText("\r\n");
  handler_.ReadReplyHead(head_.Text());
  if (target_.IsEmpty() || status_ < 200 || status_ > 299) {
    return counted_;
  }
  try {
    file_.CreateOrTruncate(target_);
    // Set before the room and the sink are made, so that a failure there still tells the caller
    // that a file was left behind.
    openedTarget_ = true;
    targetRoom_.emplace(room_, target_, &RaiseGatherVolumeFull);
    fileSink_.emplace(*targetRoom_, true);
  } catch (...) {
    fileFailure_ = std::current_exception();
    throw;
  }
  fileSink_->SetTarget(file_, 0);
  if (bodyCopy_ == nullptr) {
    counted_.SetNext(&rememberingSink_);
  } else {
    // The file comes first in the tee, so a block the room refuses does not reach the copy.
    copyTee_.Attach(rememberingSink_, *bodyCopy_);
    counted_.SetNext(&copyTee_);
  }
  return counted_;
}

void HeaderHandlerResponseReceiver::End() { file_.Close(); }

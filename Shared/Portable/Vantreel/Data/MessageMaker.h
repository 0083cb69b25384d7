#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/HeaderMaker.h"
#include "Shared/Portable/Vantreel/Data/LineReceiver.h"
#include "Shared/Portable/Vantreel/Data/MessageReceiver.h"

// Turns the lines of one message into the calls of a MessageReceiver: Begin, the header fields (cut
// by an inner HeaderMaker, names lower-cased), then at the first empty line Body, whose receiver
// gets every later line (empty ones included), and End. The empty line itself goes nowhere: the
// last field's EndHeader gets the offset where that line starts and Body the offset after its
// break. A message without an empty line still gets Body(total) with Begin(total) and End(total)
// before End(total). Feed it from a LineMaker (TransferMessage does).
// Ownership: the receiver is borrowed and set before Begin. May be begun again after End.
class MessageMaker : public LineReceiver {
 public:
  MessageMaker() noexcept = default;
  explicit MessageMaker(MessageReceiver& receiver) noexcept : receiver_(&receiver) {}
  void SetReceiver(MessageReceiver& receiver) noexcept { receiver_ = &receiver; }

  void Begin(std::uint64_t startOffset) override;
  void Text(UText<UTF8> piece) override;
  void LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) override;
  void End(std::uint64_t totalLength) override;

 private:
  MessageReceiver* receiver_ = nullptr;
  HeaderMaker header_;
  LineReceiver* lines_ = &header_;  // the header maker, then the body's receiver
  bool lineIsEmpty_ = true;
  bool inHeader_ = true;
};

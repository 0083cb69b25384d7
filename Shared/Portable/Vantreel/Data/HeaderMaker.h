#pragma once
#include <cstddef>
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Data/LineReceiver.h"
#include "Shared/Portable/Vantreel/Data/MessageReceiver.h"

// Cuts header lines into fields for a MessageReceiver: Header and EndHeader only (never its Begin,
// Body or End; MessageMaker sends those). A field is "name:value". The name is every byte before
// the first ":", ASCII letters lower-cased and nothing trimmed (a blank before the ":" stays in the
// name); a name of 48 bytes or more drops its field silently, value and all, and an empty name is
// delivered. The value starts after the blanks (space, TAB) that follow the ":" and keeps its
// trailing blanks; a line that starts with a blank continues the open field, its leading blanks
// becoming one space. A line without ":" is dropped, so are blank lines and a continuation before
// any field. Offsets: Header gets the offset where the field's line starts; EndHeader the start of
// the break that ends its last line (at End, the total unless the block ended with a break).
// State carries across Text pieces, so a line may be cut anywhere.
// Ownership: the target is borrowed and set before Begin. May be begun again after End.
class HeaderMaker : public LineReceiver {
 public:
  static constexpr std::size_t kNameBufferBytes = 48;

  HeaderMaker() noexcept = default;
  explicit HeaderMaker(MessageReceiver& target) noexcept : target_(&target) {}
  void SetTarget(MessageReceiver& target) noexcept { target_ = &target; }

  void Begin(std::uint64_t startOffset) override;
  void Text(UText<UTF8> piece) override;
  void LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) override;
  // Ends the open value and sends the open field's EndHeader.
  void End(std::uint64_t totalLength) override;

 private:
  enum class State { kLineStart, kReadName, kSkipBlanks, kReadValue };

  // The value receiver's End; EndHeader(offset) when a field is open.
  void CloseField(std::uint64_t offset);

  MessageReceiver* target_ = nullptr;
  State state_ = State::kLineStart;
  char name_[kNameBufferBytes] = {};
  std::size_t nameLength_ = 0;
  DataReceiver* value_ = nullptr;  // the ignoring receiver while no field is open
  std::uint64_t breakStart_ = 0;
  std::uint64_t breakEnd_ = 0;
  bool fieldOpen_ = false;
};

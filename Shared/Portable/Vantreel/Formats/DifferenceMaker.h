#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Formats/DifferenceReceiver.h"

// A receiver that parses a difference stream into calls on a DifferenceReceiver. The stream is a
// sequence of commands: a command byte whose high nibble is the operation (0x10 insert, 0x20 skip,
// 0x40 copy) and whose low nibble is the operand length L (1 to 4), then an L-byte unsigned count
// n, little-endian; an insert is followed by its n bytes (n = 0 inserts nothing).
// All parser state is kept between Writes, so a command, its operand and inserted data may be split
// across blocks at any byte; inserted bytes are passed on as pieces of the caller's blocks, without
// copying. Begin clears the state and begins the receiver; End ends it.
// Failures: IllFormedDifferenceData for an operand length of 0 or above 4 (at its command byte), an
// unknown operation (after its operand), an operand above the maker's bound (after the operand), or
// a stream that ends inside an operand or inserted data (at End); the receiver's failures pass
// through. After a failure the receiver is not ended.
// Ownership: the receiver is borrowed and must outlive the maker. Threads: one thread at a time.
class DifferenceMaker : public DataReceiver {
 public:
  // Operands up to `maxOperand` are accepted; the default bounds nothing.
  explicit DifferenceMaker(DifferenceReceiver& receiver,
                           std::uint32_t maxOperand = UINT32_MAX) noexcept
      : receiver_(&receiver), maxOperand_(maxOperand) {}

  void Begin() override;
  void Write(const char* begin, const char* end) override;
  void End() override;

 private:
  // The operand is complete: acts on the operation.
  void Execute();

  DifferenceReceiver* receiver_;
  std::uint32_t maxOperand_;
  std::uint8_t operation_ = 0;
  std::uint32_t operand_ = 0;
  std::uint32_t operandBytesExpected_ = 0;
  std::uint32_t shift_ = 0;
  std::uint32_t insertBytesExpected_ = 0;
};

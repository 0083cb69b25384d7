/*
 * Consumes one run across any number of writes and hands on each piece straight from the input,
 * without a copy.
 */
#include "Shared/Portable/Vantreel/Data/TextLexeme.h"

bool TextLexeme::Consume(std::uint64_t start, std::uint64_t offset, ConstByteRange& input) {
  const char* const first = input.begin;
  if (offset == start && !input.IsEmpty()) {
    ++input.begin;
  }
  while (!input.IsEmpty() && set_->Contains(*input.begin)) {
    ++input.begin;
  }
  const std::uint64_t end = offset + static_cast<std::uint64_t>(input.begin - first);
  if (input.begin != first) {
    acceptor_->AcceptText(offset, UText<UTF8>(first, input.begin));
  }
  // With the block used up, the run may go on in the next write, so its end is not reported yet.
  // For offset 14 and the input "ab;" with a set of letters, the piece starts at 14 and the run
  // ends at 16.
  if (input.IsEmpty()) {
    return false;
  }
  acceptor_->AcceptTextRunEnd(end);
  return true;
}

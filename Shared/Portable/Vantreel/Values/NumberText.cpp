/*
 * Writes digits from the right end of the buffer leftwards, lowest digit first, so the text needs
 * no reversal.
 */
#include "Shared/Portable/Vantreel/Values/NumberText.h"

#include <stdexcept>

NumberText::NumberText(UInt64 value, unsigned base) : first_(kPlaces) {
  if (base < 2 || base > 36) {
    throw std::invalid_argument("NumberText base outside 2-36");
  }
  // Even the largest value in base 2 fits the 64 places.
  do {
    const unsigned digit = static_cast<unsigned>(value % base);
    digits_[--first_] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
    value /= base;
  } while (value != 0);
}

void NumberText::PadTo(std::size_t width) noexcept {
  while (first_ > 0 && kPlaces - first_ < width) {
    digits_[--first_] = '0';
  }
}

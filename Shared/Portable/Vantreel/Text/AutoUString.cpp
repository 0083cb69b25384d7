/*
 * Instantiates the string template for both encodings and keeps its throwing helpers out of line,
 * away from the header.
 */
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

#include <stdexcept>

namespace autoustring_detail {

void ThrowOutOfRange(const char* what) { throw std::out_of_range(what); }

void ThrowTooLong() { throw std::length_error("text longer than 4294967295 code units"); }

}  // namespace autoustring_detail

template class AutoUString<UTF8>;
template class AutoUString<UTF16>;

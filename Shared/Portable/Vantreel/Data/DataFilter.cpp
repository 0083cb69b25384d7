/*
 * Default filter behaviour: a plain copy that leaves nothing to flush.
 */
#include "Shared/Portable/Vantreel/Data/DataFilter.h"

void DataFilter::Filter(ConstByteRange& input, MutableByteRange& output) {
  CopyIntoRange(input, output);
}

void DataFilter::Flush(MutableByteRange&) {}

void DataFilter::FilterRange(UText<UTF8> input, MutableByteRange& output) {
  // Filter may act on empty input: HexEncoder would emit its held digit.
  if (input.IsEmpty()) {
    return;
  }
  ConstByteRange range(input);
  Filter(range, output);
}

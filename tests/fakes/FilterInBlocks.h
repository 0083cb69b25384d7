#pragma once
#include <algorithm>
#include <string>

#include "Shared/Portable/Vantreel/Data/DataFilter.h"
#include "Shared/Portable/Vantreel/Data/DataFilterer.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"

// The input written to a DataFilterer in blocks of "block" bytes, as one stream.
inline std::string FilterInBlocks(DataFilter& filter, const std::string& input, std::size_t block) {
  std::string output;
  StringReceiver receiver(output);
  DataFilterer filterer(receiver, filter);
  filterer.Begin();
  for (std::size_t at = 0; at < input.size(); at += block) {
    const std::size_t n = std::min(block, input.size() - at);
    filterer.Write(input.data() + at, input.data() + at + n);
  }
  filterer.End();
  return output;
}

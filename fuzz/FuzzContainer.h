#pragma once
#include <string>
#include <string_view>

#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Formats/CompressedFileWriter.h"

// The content as a well-formed "##SC001" container, so that a target can fuzz what lies inside
// containers as well as the containers themselves.
inline std::string InFuzzContainer(std::string_view content) {
  std::string container;
  StringReceiver receiver(container);
  CompressedFileWriter writer;
  writer.SetTarget(receiver);
  writer.Begin();
  writer.Write(content.data(), content.data() + content.size());
  writer.End();
  return container;
}

#pragma once
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"

// A receiver that records its calls ("Begin", "Write 4096", "End") and joins the written bytes.
class RecordingReceiver : public DataReceiver {
 public:
  void Begin() override { calls.push_back("Begin"); }
  void Write(const char* begin, const char* end) override {
    calls.push_back("Write " + std::to_string(end - begin));
    bytes.append(begin, end);
  }
  void End() override { calls.push_back("End"); }

  std::vector<std::string> calls;
  std::string bytes;
};

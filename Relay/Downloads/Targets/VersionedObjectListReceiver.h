#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "Shared/Portable/Vantreel/Data/LineReceiver.h"
#include "Shared/Portable/Vantreel/Values/IntegerMaker.h"

// Reads a versioned list of one-line objects (the DownloadRequest bodies): the first line is the
// version, read as a decimal number and never as an object, whatever it holds; every later line
// that is not empty goes whole to the object callback at its break, and a last line without a
// break at End. An empty stream is an empty list. The callback's failures pass through and end
// reading. Ownership: owns the callback. Threads: one at a time.
class VersionedObjectListReceiver : public LineReceiver {
 public:
  using ObjectLine = std::function<void(UText<UTF8> line)>;
  explicit VersionedObjectListReceiver(ObjectLine objectLine);

  void Begin(std::uint64_t startOffset) override;
  void Text(UText<UTF8> piece) override;
  void LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) override;
  void End(std::uint64_t totalLength) override;

  // The version line's value, when it was a usable number.
  bool HasVersion() const noexcept { return version_.HasValue(); }
  std::uint32_t Version() const noexcept { return version_.Value(); }

 private:
  void EndLine();

  ObjectLine objectLine_;
  IntegerMaker version_;
  bool inVersionLine_ = true;
  std::string line_;
};

#pragma once
#include <vector>

#include "Shared/Portable/Vantreel/Data/LineReceiver.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// Collects a stream of lines into a caller's vector, one string per line and without the breaks.
// Begin empties the vector (so a second stream replaces the lines of the first); every line break
// and End push the current line, so the stream always yields one line more than it has breaks: an
// empty stream gives one empty line, and data that ends with a break ends with an empty line.
// Ownership: the vector is borrowed (Attach before Begin) and must outlive the maker.
class LineListMaker : public LineReceiver {
 public:
  LineListMaker() noexcept = default;
  explicit LineListMaker(std::vector<CopiedUString<UTF8>>& lines) noexcept : lines_(&lines) {}
  void Attach(std::vector<CopiedUString<UTF8>>& lines) noexcept { lines_ = &lines; }

  void Begin(std::uint64_t startOffset) override;
  // Appends the piece to the current line (through Append).
  void Text(UText<UTF8> piece) override;
  void LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) override;
  void End(std::uint64_t totalLength) override;
  // Appends to the current line; subclasses may transform the text on its way in.
  virtual void Append(UText<UTF8> piece);

 private:
  void PushLine();

  AutoUString<UTF8> line_;
  std::vector<CopiedUString<UTF8>>* lines_ = nullptr;
};

#pragma once
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Data/LineReceiver.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// Turns lines back into bytes: a LineReceiver that writes each piece of a line to a DataReceiver as
// it comes and the break text (CR LF for the files of site gathering) at each line break, whatever
// the break's offsets (CR LF for HTTP and MIME too). Begin and End begin and end the target; the
// offsets are not used. May be begun again after End.
// Ownership: the target is borrowed and must outlive the flattener; the break text is copied.
// Threads: one at a time.
class LineFlattener : public LineReceiver {
 public:
  LineFlattener(DataReceiver& target, UText<UTF8> lineBreak)
      : target_(&target), lineBreak_(lineBreak) {}
  void SetTarget(DataReceiver& target) noexcept { target_ = &target; }

  void Begin(std::uint64_t startOffset) override;
  void Text(UText<UTF8> piece) override;
  void LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) override;
  void End(std::uint64_t totalLength) override;

 private:
  DataReceiver* target_;
  CopiedUString<UTF8> lineBreak_;
};

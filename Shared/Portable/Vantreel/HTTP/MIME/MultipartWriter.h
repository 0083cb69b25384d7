#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/LineReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartBoundaryMaker.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartBoundaryReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartReceiver.h"
#include "Shared/Portable/Vantreel/Text/ConstData.h"

// Writes a multipart body as lines to a LineReceiver (usually a LineFlattener ending every line
// with CR LF). Each part is preceded by a line break, "--" and the boundary, and a line break, so
// the first delimiter too has a break before it; End adds a line break, "--", the boundary, "--"
// and a line break. The part's lines pass unchanged, a break ending its last line included. The
// caller writes the Content-Type header with Boundary() itself. Every line of every part is
// watched: a Text piece holding CR or LF raises LineContainsLineBreak, and a line that begins with
// "--" and the boundary gets the writer a new random boundary and raises PartContainsPartBoundary;
// the output written so far is then useless, and the caller writes the whole body again after a
// new SetOutput. Order of calls: SetBoundary (optional), SetOutput, then Begin, for each part Part
// with the returned receiver's Begin, lines and End, then EndPart; finally End.
// Ownership: the output is borrowed and must outlive the writing. Threads: one body at a time.
class MultipartWriter : public MultipartReceiver {
 public:
  // A random 32-character boundary.
  MultipartWriter();
  MultipartWriter(const MultipartWriter&) = delete;
  MultipartWriter& operator=(const MultipartWriter&) = delete;

  // The boundary becomes exactly the text; BadMultipartBoundary when it is not a valid one.
  void SetBoundary(UText<UTF8> boundary);
  // The output, and the boundary it will be written with.
  void SetOutput(LineReceiver& output);
  UText<UTF8> Boundary() const noexcept { return boundary_.Text(); }

  void Begin(std::uint64_t offset) override;
  LineReceiver& Part(std::uint64_t offset) override;
  void EndPart(std::uint64_t) override {}
  void End(std::uint64_t offset) override;

 private:
  // Passes a part's lines to the output, checking them.
  class PartValidator : public MultipartBoundaryReceiver {
   public:
    explicit PartValidator(MultipartWriter& writer) noexcept : writer_(&writer) {}
    void Text(UText<UTF8> piece) override;
    void LineBreak(std::uint64_t start, std::uint64_t end) override;
    void PartBoundary(std::uint64_t start, std::uint64_t end) override;
    void CloseBoundary(std::uint64_t start, std::uint64_t end) override;

   private:
    MultipartWriter* writer_;
  };

  // A delimiter line with its breaks; "close" adds the final "--".
  void WriteDelimiter(std::uint64_t offset, bool close);

  ConstData<80> boundary_;
  LineReceiver* output_ = nullptr;
  ConstData<84> delimiter_;  // "--", the boundary of the output and "--"
  MultipartBoundaryMaker lines_;
  PartValidator validator_{*this};
};

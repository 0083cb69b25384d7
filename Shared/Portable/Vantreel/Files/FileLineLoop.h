#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/LabelledText.h"
#include "Shared/Portable/Vantreel/Text/TranscodedText.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class ICUConverter;

// A walk over a text file, piece by piece, through the caller's fixed buffer. The encoding is the
// byte-order mark's (DetectByteOrderMark on the file's first bytes, TextFiles.h), else the default
// label, and the mark never reaches a piece. A piece is the text up to the next line break, found
// in the file's own encoding (CR and LF encoded in it, searched at whole characters), or, when a
// line does not fit in the buffer, as much of it as does, cut at a character boundary; the rest
// follows in the next piece. A break is CR LF, LF CR, CR or LF (so "a\r\rb" has an empty line
// between a and b), also when its two units are split by a refill of the buffer. A file that ends
// with a break has no empty piece after it.
//
//   for (FileLineLoop loop(begin, end, path, 0, "UTF-8"); !loop.AtEnd(); loop.Next()) {
//     line.AppendText(loop.CurrentLineUTF8());
//     if (loop.HasBreak()) { ... the line is complete ... }
//   }
//
// Failures: the file errors of FileReader; a full buffer in which no complete character of the
// encoding can be found raises ExpectedFileEncodingMismatch; a piece that the encoding cannot
// decode raises CharacterSetResult with the operation "FileLineLoop::TranscodeHelper"; a label that
// ICU cannot open raises its ICUResult.
// Ownership: borrows the buffer (at least 16 bytes) and the path, which must outlive the loop.
// Threads: one thread at a time.
class FileLineLoop {
 public:
  // Reads the mark, then the first piece. A start offset inside the mark starts after it.
  FileLineLoop(char* bufferBegin, char* bufferEnd, WindowsPlatform::FileReadingPath& path,
               std::uint64_t start, UText<UTF8> defaultLabel);
  ~FileLineLoop();
  FileLineLoop(const FileLineLoop&) = delete;
  FileLineLoop& operator=(const FileLineLoop&) = delete;

  // True when no piece is left; the current piece is then empty.
  bool AtEnd() const noexcept { return atEnd_; }
  // The current piece in the file's encoding, valid until Next.
  LabelledText CurrentPiece() const;
  // The current piece as UTF-8.
  AutoUString<UTF8> CurrentLineUTF8() const;
  // True when a line break follows the current piece.
  bool HasBreak() const noexcept { return breakEnd_ > breakBegin_; }
  // The break after the current piece (empty when none), in the file's encoding.
  LabelledText CurrentBreak() const;
  // Moves to the next piece; nothing at the end.
  void Next();
  const IANANamedTextEncoding& Encoding() const noexcept { return encoding_; }

 private:
  void Fill();
  void Compact();
  void Produce();
  void SetPiece(const char* end, const char* breakEnd);
  bool IsUnitAt(const TranscodedText& unit, const char* position) const;
  const char* FindBreak(const char* from) const;
  const char* TrimToCharacterBoundary() const;
  const char* TrimUTF8() const;
  std::size_t DecodedLength(const char* position) const;

  char* bufferBegin_;
  char* bufferEnd_;
  char* dataEnd_;
  const char* scan_;
  const char* pieceBegin_;
  const char* pieceEnd_;
  const char* breakBegin_;
  const char* breakEnd_;
  FileReader reader_;
  bool endOfFile_ = false;
  bool atEnd_ = false;
  IANANamedTextEncoding encoding_;
  std::unique_ptr<ICUConverter> converter_;
  bool isUTF8_ = false;
  std::size_t step_ = 1;
  TranscodedText carriageReturn_;
  TranscodedText lineFeed_;
};

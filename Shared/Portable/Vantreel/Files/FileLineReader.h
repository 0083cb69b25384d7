#pragma once
#include <cstddef>

#include "Shared/Portable/Vantreel/Files/FileLineLoop.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Reads a text file line by line, each line whole and in UTF-8, without its line break:
//
//   for (FileLineReader reader(location, charset); reader.HasLine(); reader.Advance()) {
//     Use(reader.Line());
//   }
//
// The file is opened for reading (no shared writing) and walked with a FileLineLoop over the
// reader's own 2,048-byte buffer from offset 0, with the given character set (the callers give the
// system default, CharacterSetNames::DefaultNameData) when the file has no byte-order mark; a line
// longer than the buffer is joined from its pieces. The last line needs no break; a file that ends
// with a break has no empty line after it, and an empty file has no line. Failures: those of
// opening the file and of FileLineLoop.
// Ownership: owns the open file. Threads: one thread at a time.
class FileLineReader {
 public:
  // Opens the file and reads the first line; the loop keeps its own copy of the charset name.
  FileLineReader(const FileLocation& location, UText<UTF8> characterSet);
  FileLineReader(const FileLineReader&) = delete;
  FileLineReader& operator=(const FileLineReader&) = delete;

  // Whether the last Advance (or the constructor) found a line.
  bool HasLine() const noexcept { return hasLine_; }
  // The current line, valid until Advance; empty when there is none.
  UText<UTF8> Line() const noexcept { return line_.Text(); }
  // Reads the next line; at the end of the file HasLine becomes false and nothing else changes.
  void Advance();

 private:
  static constexpr std::size_t kBufferBytes = 2048;

  char buffer_[kBufferBytes];
  WindowsPlatform::FileReadingPath path_;
  FileLineLoop loop_;
  bool hasLine_ = false;
  AutoUString<UTF8> line_;
};

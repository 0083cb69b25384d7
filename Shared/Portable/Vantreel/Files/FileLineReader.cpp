/*
 * Joins the pieces of a FileLineLoop into whole UTF-8 lines, the first of them already in the
 * constructor.
 */
#include "Shared/Portable/Vantreel/Files/FileLineReader.h"

FileLineReader::FileLineReader(const FileLocation& location, UText<UTF8> characterSet)
    : path_(location, false), loop_(buffer_, buffer_ + kBufferBytes, path_, 0, characterSet) {
  Advance();
}

void FileLineReader::Advance() {
  if (loop_.AtEnd()) {
    hasLine_ = false;
    return;
  }
  hasLine_ = true;
  line_.Clear();
  for (;;) {
    line_.AppendText(loop_.CurrentLineUTF8());
    // Noted before Next, which replaces the current piece and its break.
    const bool hadBreak = loop_.HasBreak();
    loop_.Next();
    if (hadBreak || loop_.AtEnd()) {
      return;
    }
  }
}

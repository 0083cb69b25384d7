#include "Shared/Portable/Vantreel/Files/FileLineReader.h"

#include "Shared/Portable/Vantreel/Charsets/ContentCharacterSet.h"

FileLineReader::FileLineReader(const FileLocation& location)
    : path_(location, false),
      loop_(buffer_, buffer_ + kBufferBytes, path_, 0, DefaultCharacterSetNameData()) {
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
    const bool hadBreak = loop_.HasBreak();
    loop_.Next();
    if (hadBreak || loop_.AtEnd()) {
      return;
    }
  }
}

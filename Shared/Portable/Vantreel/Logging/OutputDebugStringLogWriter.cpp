/*
 * Prints each message inside FormatLine, so output does not wait for a flush; WriteLines stays
 * empty because printing the queued copies would show every line twice.
 */
#include "Shared/Portable/Vantreel/Logging/OutputDebugStringLogWriter.h"

#include <cstdio>

#include "Shared/Portable/Vantreel/Text/TextCompare.h"

bool OutputDebugStringLogWriter::AcceptsChannel(UText<UTF8> channel) {
  return TextEquals(channel, channel_);
}

CopiedUString<UTF8> OutputDebugStringLogWriter::FormatLine(UText<UTF8> /*channel*/,
                                                           UText<UTF8> message) {
  CopiedUString<UTF8> line(message);
  // The empty test must come first, as an empty text has no last character to read.
  if (!line.IsEmpty() && *(line.end() - 1) != '\n') {
    line.AppendText("\n");
  }
  CopiedUString<UTF8> output = LogThreadDescription();
  output.AppendText(" -- ");
  output.AppendText(line);
  std::fwrite(output.begin(), 1, output.Length(), stderr);
  std::fflush(stderr);
  return line;
}

void OutputDebugStringLogWriter::WriteLines(const LogLineList& /*lines*/) {}

/*
 * Copies the text to append its line break, so both leave in one fwrite.
 */
#include "Shared/Portable/Vantreel/Service/StandardOutputLines.h"

#include <cstdio>
#include <string>

void StandardOutputLines::PrintLine(UText<UTF8> line) {
  std::string text(line.View());
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

#pragma once
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/LabelledText.h"
#include "Shared/Portable/Vantreel/Text/TranscodedText.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Text files in UTF-8, UTF-16 or UTF-32 with a byte-order mark, or in a default encoding without
// one. The marks are tested in this order on the first bytes, and the first that matches wins:
//   EF BB BF "UTF-8", FF FE 00 00 "UTF-32LE", 00 00 FE FF "UTF-32BE", FF FE "UTF-16LE",
//   FE FF "UTF-16BE"
// so FF FE 00 00 is UTF-32LE, never UTF-16LE followed by a NUL character. Threads: every call
// works on its own data; any thread.

// The encoding of the bytes by their mark, and the bytes after it; without a mark, the default
// label and all the bytes. Fewer than 4 bytes are tested on what there is. A default label longer
// than 48 bytes raises ConstDataCapacityExceeded.
LabelledText DetectByteOrderMark(const char* begin, const char* end, UText<UTF8> defaultLabel);

// An owned copy of labelled bytes, with the same label.
TranscodedText TextFromBytes(const LabelledText& text);
TranscodedText TextFromBytes(UText<UTF8> label, UText<UTF8> bytes);

// The whole file as UTF-8: its mark decides the encoding (and is dropped), else `defaultLabel`
// (the relay passes "UTF-8"); an empty file gives "". Unassigned characters become "?"; malformed
// input (UTF-8 included) raises the CharacterSetResult of the conversion; a label that ICU cannot
// open raises its ICUResult. Open and read failures are those of FileReadingPath and FileReader.
// The file is read through one 65,568-byte heap buffer and converted once.
CopiedUString<UTF8> ReadTextFile(const FileLocation& location, UText<UTF8> defaultLabel);
// The same read from a file the caller has opened (and checked), from offset 0; the path is left
// open.
CopiedUString<UTF8> ReadTextFile(WindowsPlatform::FileReadingPath& path, UText<UTF8> defaultLabel);

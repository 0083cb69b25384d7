#pragma once
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class MastheadRecord;

// The operator list of a masthead (its "Operator-List" part), UTF-8 text:
//   "version=2" (letter case ignored) and a line break at once, then one entry per line:
//   ":seq=N:cn=NAME:type=TYPE:dbname=DB:actions=Enable:dbis=TRUE", fields in any order, each value
//   up to the next ":" or the line's end, "%" and two hexadecimal digits standing for a byte.
// Text between a line break and the next ":" is skipped, and the text after the last line break
// is not read: the last entry must end with a line break. An entry needs a sequence above 0 and
// non-empty cn, type, dbname and actions; a badly escaped value counts as empty. Two entries
// without dbis true whose cn and type are equal (ASCII case ignored) are both made inactive.
// Threads: any thread; the record is the caller's.

// Replaces the record's operators by the text's entries (percent-decoded when `decode`). False,
// with an empty list, when the text does not begin with the version line; true otherwise.
bool ParseOperatorList(MastheadRecord& record, UText<UTF8> text, bool decode);

// ParseOperatorList(record, the file's bytes in the record's operator-list range, true); file
// errors pass.
void ReadOperatorListPart(const FileLocation& masthead, MastheadRecord& record);

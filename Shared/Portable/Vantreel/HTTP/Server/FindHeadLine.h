#pragma once
#include "Shared/Portable/Vantreel/Text/UText.h"

// The first line of a head text that starts with the header name ("Date" and "Date:" both look
// for "Date:"), from the name to the end of the line, together with the folded lines that
// continue it (lines starting with a blank or a tab), without the final line break. Names are
// compared byte for byte, so "date:" does not find "Date:", and a match counts only at the start
// of the text or right after CR or LF. The empty text (at the head's end) when there is none.
// Threads: a pure function; the result points into the head.
UText<UTF8> FindHeadLine(UText<UTF8> head, UText<UTF8> name);

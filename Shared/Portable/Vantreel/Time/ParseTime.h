#pragma once
#include <optional>

#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Time/DateTime.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "Shared/Portable/Vantreel/Time/TimeAutomaton.h"
#include "Shared/Portable/Vantreel/Time/UTCOffset.h"

// Reading dates in internet form ("Thu, 01 Jan 1970 00:00:00 +0000") from mastheads, archive and
// file-list headers, HTTP "Date" and cookie "expires" values. The accepted forms are those of
// TimeParser.h. Failures: ParsingFailure (or StackFull) for a text outside the grammar, then
// NoSuchDate, NoSuchTimeOfDay and WrongDayOfWeek (all InvalidTime) for a date that cannot exist.
// Every call builds its own lexer, parser and automaton. Threads: any thread.

// The date and time of the text in the text's zone, with that zone as the offset. NoTimeZone when
// the text names none (a military letter is no zone either).
DateTime ParseTime(UText<UTF8> text);
// As ParseTime, but a text without a zone is taken as wall-clock time in "defaultZone", and a text
// with a zone is moved to "defaultZone" (the same instant). The cookie reader uses it.
DateTime ParseTimeWithDefaultZone(UText<UTF8> text, UTCOffset defaultZone);
// Lexes and parses the whole text into the automaton (which is reset first) and checks the result
// (TimeAutomaton::CheckResult).
void RunTimeParser(UText<UTF8> text, TimeAutomaton& automaton);
// The instant of an HTTP date as a peer's head gives it ("Date", "Retry-After", "Last-Modified"):
// the IMF-fixdate form "Sun, 06 Nov 1994 08:49:37 GMT" above all, and any other form of the
// grammar (a text without a zone is UTC, as HTTP dates are), white space around it ignored. None
// for a text that is no date (the failures above, never raised). The one reader of HTTP dates.
std::optional<Time> ParseHTTPDate(UText<UTF8> text);

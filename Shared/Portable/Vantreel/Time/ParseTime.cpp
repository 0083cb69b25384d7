/*
 * Feeds a date text through lexer, parser and automaton, then settles what its zone, or the lack
 * of one, means for the caller.
 */
#include "Shared/Portable/Vantreel/Time/ParseTime.h"

#include "Shared/Portable/Vantreel/Text/TextSearch.h"
#include "Shared/Portable/Vantreel/Time/Errors.h"
#include "Shared/Portable/Vantreel/Time/TimeLexer.h"
#include "Shared/Portable/Vantreel/Time/TimeParser.h"

void RunTimeParser(UText<UTF8> text, TimeAutomaton& automaton) {
  TimeParser parser(automaton);
  TimeLexer lexer(parser);
  lexer.Begin();
  lexer.Write(text.begin(), text.end());
  // A word that runs to the last byte is still open after Write; End closes it.
  lexer.End();
  automaton.CheckResult();
}

DateTime ParseTime(UText<UTF8> text) {
  TimeAutomaton automaton;
  RunTimeParser(text, automaton);
  if (!automaton.IsZoneGiven()) {
    throw NoTimeZone();
  }
  return automaton.Result();
}

DateTime ParseTimeWithDefaultZone(UText<UTF8> text, UTCOffset defaultZone) {
  TimeAutomaton automaton;
  RunTimeParser(text, automaton);
  DateTime result = automaton.Result();
  if (automaton.IsZoneGiven()) {
    result.SetZone(defaultZone);
  } else {
    // Only the label changes: 10:00 without a zone stays 10:00, and with a default of 3,600 s it
    // means 09:00 UTC.
    result.offset = defaultZone;
  }
  return result;
}

std::optional<Time> ParseHTTPDate(UText<UTF8> text) {
  try {
    return static_cast<Time>(ParseTimeWithDefaultZone(TrimWhitespace(text), UTCOffset()));
  } catch (const ParsingFailure&) {
  } catch (const StackFull&) {
  } catch (const InvalidTime&) {
  }
  return std::nullopt;
}

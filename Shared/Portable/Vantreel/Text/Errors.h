#pragma once
#include "Shared/Portable/Vantreel/Text/DebuggableException.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures raised by the text layer. Each carries no data; its message is its class name. The
// character-set results (ICUResult, CharacterSetResult, WindowsCharacterSetResult) have their own
// headers.

// A ConstData<N> was given more than N bytes.
class ConstDataCapacityExceeded : public DebuggableException {};
// A format text has a "{" without a later "}".
class BadFormatStringError : public DebuggableException {};
// A format variable's name is empty or has a byte after the first that is not a letter, digit or
// "_".
class ImproperFormatVariableName : public DebuggableException {};
// A format variable starts with "_" but is no built-in, or the rendering text names an unbound
// variable.
class UndefinedFormatVariable : public DebuggableException {};
// A format text names more variables than values were given.
class TooManyFormatArguments : public DebuggableException {};
// Values are left over after the last variable of a format text.
class TooFewFormatArguments : public DebuggableException {};
// A single override table was asked for a name that it does not hold.
class FormatOverrideNotFound : public DebuggableException {};

// Text labelled with a name that is not "UTF-8" (after alias canonicalisation) but read by a UTF-8
// converter held a byte of 0x80 or above: a label such as "utf8" is trusted for pure ASCII only.
class NamedNotIANAUTF8Encoding : public NonDumpableDebuggableException {};

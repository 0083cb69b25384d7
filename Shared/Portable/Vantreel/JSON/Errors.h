#pragma once
#include "Shared/Portable/Vantreel/Text/DebuggableException.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of the JSON tree, accessors and parser. None carries data; each message is the class
// name. What a peer sent (a text that is not JSON, a value of another kind, a missing member) is an
// expected failure. The accessors also raise NumeralTooLarge (Values/Errors.h); the parser raises
// DataOverflow (Data/Errors.h) for a number of more than 128 characters.

// A value is not of the kind asked for (an object, a string, an integer, ...).
class JSONTypeMismatch : public NonDumpableDebuggableException {};
// An object has no member of the name asked for.
class NoSuchJSONValue : public NonDumpableDebuggableException {};
// A document yielded no value (an empty body), or a member value came without its name.
class NoJSONValue : public NonDumpableDebuggableException {};
// A text is not one JSON value: a byte the grammar does not allow there, extra bytes after the
// value, an unclosed container, a document that ends inside a token, an integer outside 64 bits.
class InvalidJSON : public NonDumpableDebuggableException {};
// A document opens more containers at once than the parser accepts (see kMaxJSONNesting); raised at
// the bracket or brace that would open one too many, before anything of it is reported.
class JSONNestingTooDeep : public InvalidJSON {};
// A document has more values than the bound its reader set (JSONParser::SetValueLimit); raised at
// the first byte of the value one too many, before anything of it is reported.
class JSONTooManyValues : public InvalidJSON {};
// AddValue was called on a value that is not an array.
class CannotAddJSONValue : public DebuggableException {};
// AddPair was called on a value that is not an object.
class CannotAddJSONPair : public DebuggableException {};

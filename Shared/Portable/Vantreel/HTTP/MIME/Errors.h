#pragma once
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/Text/DebuggableException.h"
#include "Shared/Portable/Vantreel/Text/Errors.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of MIME header fields and multipart bodies. None carries data; each message is the class
// name. Bad input from a peer or a file is an expected failure; the writer's boundary and line
// errors mark a caller's defect. Errors of the text conversion of header words pass unchanged
// (InvalidTextEncoding, EncodingUnknownToSimpleIANATranscoder in Data/Errors.h,
// ConstDataCapacityExceeded in Text/Errors.h).

// A structured header value with a control byte where a piece begins, or a content type with a
// delimiter other than "/", ";" and "=" (raised at the next delimiter, token or end).
class InvalidMIMEData : public NonDumpableDebuggableException {};
// A message read as multipart/signed has another content type. A NoVerifiedSignature
// (OpenSSL/Errors.h), so readers of signed content take it as content without a valid signature.
class NotASignedMessage : public NoVerifiedSignature {
 public:
  NotASignedMessage() : NoVerifiedSignature(typeid(NotASignedMessage)) {}
};
// An encoded word's charset label is longer than a label may be (48 bytes). It is a
// ConstDataCapacityExceeded, as for any over-long label, but raised by outside input: an expected
// failure.
class CharsetLabelTooLong : public ConstDataCapacityExceeded, public NonDumpableException {};
// An encoded word names an encoding other than B or Q; the header decoder catches it and keeps
// the word as plain text (TextHeaderDecoder::UnknownTransferEncodingTag).
class UnknownTransferEncodingTag : public NonDumpableDebuggableException {};

// A multipart boundary that is empty, longer than 70 characters, ends with a space or holds a
// character outside the boundary alphabet.
class BadMultipartBoundary : public DebuggableException {};
// A line of a part written to a multipart writer begins with the delimiter of its boundary; the
// writer has taken a new random boundary and the caller writes the whole body again.
class PartContainsPartBoundary : public NonDumpableDebuggableException {};
// A text piece given to a multipart writer holds a CR or LF byte.
class LineContainsLineBreak : public DebuggableException {};

#pragma once
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Text/DebuggableException.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of file-list documents. The readers also pass on the failures of the stages they use:
// file errors, ZlibError, InvalidMIMEData, the header-text conversion errors, InvalidHexDigit and
// the time-text parser's errors.

// An entry's name that names no file: an IllegalFileName (a reserved byte, NUL included, or a
// directory component over 256 bytes) or an IllegalFileNameReserved ("." or ".."), as the file
// layer raises them, but from a peer's list: expected failures.
class IllegalListedFileName : public IllegalFileName, public NonDumpableException {};
class IllegalListedFileNameReserved : public IllegalFileNameReserved,
                                      public NonDumpableException {};

// A document that holds no file list where one must be: an entity whose content type is neither
// multipart/x-directory2 nor multipart/signed (a missing Content-Type included), or multipart/mixed
// entities nested more than 32 deep. No data; the message is the class name.
class NotAFileList : public NonDumpableDebuggableException {};
// A "hashinfo" or "agent-hashinfo" value that is not an algorithm name and a digest parted by ",".
class BadHashInfo : public NonDumpableDebuggableException {};
// An "agent-transform" value that is not a transform: the message is "Invalid agent-transform ("
// followed by "incompatible version)", "type is missing)", "unknown type)" or "encryption key size
// is too short)".
class InvalidSTDFileTransform : public NonDumpableExceptionPL {
 public:
  using NonDumpableExceptionPL::NonDumpableExceptionPL;
};

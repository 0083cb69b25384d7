#pragma once
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Text/DebuggableException.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of the relay's own formats: zlib streams, containers, archives and difference streams.
// None carries data; each message is the class name. Failures that bad input can cause are expected
// ones (NonDumpableDebuggableException); ZlibInitError marks a broken process. A malformed archive
// entry raises FormatError (Data/Errors.h).

// deflateInit or inflateInit failed (no memory, a zlib library that does not match its header).
class ZlibInitError : public DebuggableException {};
// zlib refused a stream: corrupt compressed data, a stream cut short, or input after a finished
// compression.
class ZlibError : public NonDumpableDebuggableException {};
// A container does not begin with "##SC001" and a zero byte.
class FileStartingBytesNotRecognized : public FormatError {};
// An untrusted stream was read further after its count had passed the reader's byte limit.
class UntrustedByteLimitExceeded : public NonDumpableDebuggableException {};
// An archive held more entries than its extraction's selector allowed (ExtractArchive.h).
class TooManyArchiveEntries : public NonDumpableDebuggableException {};
// An archive that was to end its stream was followed by more bytes (ExtractArchive.h).
class BytesAfterArchiveEnd : public FormatError {};
// An archive entry was to be written with an empty name or a name of more than 254 bytes.
class ArchiveWriterError : public NonDumpableDebuggableException {};
// An archive entry was to be written for a file that its size field cannot hold.
class ArchiveWriterFileTooBigError : public ArchiveWriterError {};
// A difference stream holds an operand length outside 1-4, an unknown operation, an operand above
// its maker's bound, or ends inside an operand or inside inserted data.
class IllFormedDifferenceData : public NonDumpableDebuggableException {};

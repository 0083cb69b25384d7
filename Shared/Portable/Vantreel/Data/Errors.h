#pragma once
#include "Shared/Portable/Vantreel/Text/DebuggableException.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures raised by the byte pipeline. None carries data; each message is the class name. Bad
// input is an expected failure (NonDumpableDebuggableException); DataOverflow marks a defect.

// A reader ended before the range given to ReadExactly was full; the bytes read stay in the range.
class NoMoreData : public NonDumpableDebuggableException {};
// A text reader ended before the range given to ReadExactly was full (UTextReader.h).
class NoMoreText : public NonDumpableDebuggableException {};
// A byte was to be put into an output range that was already full (a filter defect, or a caller
// that handed over an output range without room).
class DataOverflow : public DebuggableException {};
// Data read from a file or a peer does not have the structure of its format (an archive entry, an
// XML document without an element).
class FormatError : public NonDumpableDebuggableException {};
// Input bytes are not valid in the encoding they were labelled with (raised by the transcoders).
class InvalidTextEncoding : public NonDumpableDebuggableException {};
// Hexadecimal text held a byte outside 0-9, A-F, a-f, or an odd number of digits.
class InvalidHexDigit : public NonDumpableDebuggableException {};
// The charset-name transcoder was given a label other than UTF-8, ISO-8859-1 or US-ASCII (or their
// aliases); such text needs an ICU converter.
class EncodingUnknownToSimpleIANATranscoder : public NonDumpableDebuggableException {};
// PushBackDataReader::PushBack was given more bytes than its 1,024-byte buffer still has room for.
class PushBackBufferOverflow : public DebuggableException {};
// A length field read from a stream announces a size that cannot be held (a text length of
// 0xFFFFFFFF); readers of other formats raise it for their own bounds.
class RequiredValueWouldOverflow : public NonDumpableDebuggableException {};
// A binary field was to be read from a byte range shorter than the field.
class ConstDataTooSmall : public NonDumpableDebuggableException {};
// A binary field was to be written into an output range shorter than the field.
class DataTooSmall : public DebuggableException {};
// A BufferFiller was written to with no window or no filter attached.
class NullBufferFiller : public DebuggableException {};

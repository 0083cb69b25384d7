#pragma once
#include "Shared/Portable/Vantreel/Text/DebuggableException.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures raised by the byte pipeline. None carries data; each message is the class name. Bad
// input is an expected failure (NonDumpableDebuggableException); DataOverflow marks a defect.

// A reader ended before the range given to ReadExactly was full; the bytes read stay in the range.
class NoMoreData : public NonDumpableDebuggableException {};
// A byte was to be put into an output range that was already full (a filter defect, or a caller
// that handed over an output range without room).
class DataOverflow : public DebuggableException {};
// Input bytes are not valid in the encoding they were labelled with (raised by the transcoders).
class InvalidTextEncoding : public NonDumpableDebuggableException {};
// Hexadecimal text held a byte outside 0-9, A-F, a-f, or an odd number of digits.
class InvalidHexDigit : public NonDumpableDebuggableException {};
// The charset-name transcoder was given a label other than UTF-8, ISO-8859-1 or US-ASCII (or their
// aliases); such text needs an ICU converter.
class EncodingUnknownToSimpleIANATranscoder : public NonDumpableDebuggableException {};

#pragma once
#include <string>

#include "Shared/Portable/Vantreel/Data/DataFilter.h"
#include "Shared/Portable/Vantreel/Data/DataReader.h"
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The pumps that drive a whole stream into a receiver. Each sends Begin, the data and End; any
// exception of a stage passes through unchanged and no End follows it. They use fixed stack buffers
// and allocate nothing per block (except the string results).

// The receiver's Begin; while the reader's HasData: one ReadSome into a 4,096-byte buffer and one
// Write of what it produced (also an empty block); then the receiver's End. Never rewinds the
// reader. File copies, request bodies, hashing and archive extraction use it.
constexpr std::size_t kTransferBufferBytes = 4096;
void TransferData(DataReader& reader, DataReceiver& receiver);

// Begin, one Write of the bytes, End.
void ReceiveWholeData(DataReceiver& receiver, UText<UTF8> bytes);

// The bytes through the filter into the receiver as one complete, flushed stream (a DataFilterer
// on the stack). The filter is used as it is: give it a fresh state.
void FilterWholeData(DataReceiver& receiver, UText<UTF8> bytes, DataFilter& filter);
// FilterWholeData into a new string.
std::string FilterToString(UText<UTF8> bytes, DataFilter& filter);
// FilterWholeData into a new UTF-8 string (no check that the output is valid UTF-8).
AutoUString<UTF8> FilterToUString(UText<UTF8> bytes, DataFilter& filter);

// Everything the reader still holds, as one string without a size limit (TransferData into a
// UStringReceiver; no check that the bytes are valid UTF-8).
AutoUString<UTF8> ReadAllText(DataReader& reader);

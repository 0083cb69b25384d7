#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Data/LineReceiver.h"
#include "Shared/Portable/Vantreel/Data/MessageReceiver.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Text/ByteRange.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Whole files in one call: streaming a file into a receiver, and writing a block as a file. Each
// opens and closes the file itself (for reading without shared writing). The streaming calls use a
// 4,096-byte buffer on the caller's stack and no heap memory per chunk.
// Failures: the file errors of opening, reading and closing (FileReadingPath.h, FileReader.h) and
// whatever the receiver raises pass through unchanged. A failing stream has seen Begin and perhaps
// some Writes but no End, and the file is closed. Threads: any thread; the receiver is the
// caller's.

// Begin on the receiver, then opens the file (so a missing file gives Begin, the failure and no
// End), writes the bytes from `start` to the file's end in chunks of at most 4,096 bytes (none for
// an empty file), closes the file and calls End.
void SendFileToReceiver(const FileLocation& location, DataReceiver& receiver,
                        std::uint64_t start = 0);
// The same over [start, end): an empty range gives Begin and End only; a range that runs past the
// file's end raises FileReadingLoopEndOfFileError once the file's bytes are delivered.
void SendFileRangeToReceiver(const FileLocation& location, DataReceiver& receiver,
                             std::uint64_t start, std::uint64_t end);

// SendFileToReceiver through a LineMaker: the file's lines from `start`, with offsets counted from
// `start` (a missing file gives Begin(0), the failure and no End).
void SendFileLinesToReceiver(const FileLocation& location, LineReceiver& receiver,
                             std::uint64_t start = 0);
// SendFileToReceiver through a LineMaker and a MessageMaker: the file from `start` as one message
// (header fields with lower-cased names, then the body's lines), offsets counted from `start`.
void SendFileMessageToReceiver(const FileLocation& location, MessageReceiver& receiver,
                               std::uint64_t start = 0);

// Opens the location with CreateOrTruncate, writes the bytes at position 0 and closes it: the file
// holds exactly these bytes afterwards (it is written in place, not replaced; see
// FileReplacingDataSink for a safe replacement).
void WriteBytesToFile(ConstByteRange bytes, const FileLocation& location);
// WriteBytesToFile of the text's bytes.
void WriteTextToFile(UText<UTF8> text, const FileLocation& location);
// Writes the bytes at position 0 of the already open path, then closes it. Bytes beyond them that
// the file held before stay.
void WriteStringToOpenFile(UText<UTF8> bytes, WindowsPlatform::FileWritingPath& path);

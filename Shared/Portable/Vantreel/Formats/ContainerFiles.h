#pragma once
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"

class WriteRoom;

// Whole container files in one call (ContainerFileWriter.h gives the format). Each opens and closes
// its files itself. Failures: the file errors of opening, reading, writing and flushing, the
// container's (FileStartingBytesNotRecognized, ZlibError, NoMoreData) and the receiver's pass
// through; a file opened for writing is closed on the way out. Threads: any thread.

// Creates or truncates the target and writes the whole source into it as a "##SC001" container
// with its checksum, each block asked of the room first; the target is flushed and closed. A
// failure (the room's refusal among them) leaves a partial target whose checksum field is zero.
void CompressFile(const FileLocation& source, const FileLocation& target, WriteRoom& room);

// Opens the source (a missing one raises before Begin), then: the receiver's Begin, the header
// check ("##SC001" only), one Write per chunk of at most 2,048 bytes in order (none for empty
// content), End. After a failure End is not called.
void ExpandCompressedFile(const FileLocation& source, DataReceiver& receiver);

// Creates or truncates the target, expands the source container into it from offset 0
// (ExpandCompressedFile into a flushing FileDataSink) and closes it. The room is asked before each
// chunk is written, so that a container of outside bytes that expands without measure stops at its
// refusal. A failure leaves the target with the bytes written so far.
void ExpandContainerToFile(const FileLocation& source, const FileLocation& target,
                           WriteRoom& room);

/*
 * Sends stored files to receivers and writes blocks of bytes to files. The sending functions are
 * stacked: messages are built from lines and lines from bytes, each layer wrapping the caller's
 * receiver for the layer below, until SendChunks does the reading.
 */
#include "Shared/Portable/Vantreel/Files/FileTransfers.h"

#include "Shared/Portable/Vantreel/Data/LineMaker.h"
#include "Shared/Portable/Vantreel/Data/MessageMaker.h"
#include "Shared/Portable/Vantreel/Files/FileReadingLoop.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Files/FileWriter.h"

namespace {

constexpr std::size_t kChunkBytes = 4096;

// Begin, then the chunks of the loop that `makeLoop` builds over the open file, close, End.
template <class MakeLoop>
void SendChunks(const FileLocation& location, DataReceiver& receiver, MakeLoop makeLoop) {
  // Begin comes before the open, so a file that cannot be opened leaves the receiver begun but not
  // ended. End therefore tells the receiver that every byte arrived and the close succeeded.
  receiver.Begin();
  WindowsPlatform::FileReadingPath path(location, false);
  char buffer[kChunkBytes];
  // The loop cannot be copied; it is built in place from the value that makeLoop returns.
  for (FileReadingLoop loop = makeLoop(buffer, path); loop.HasMore(); loop.Advance()) {
    const UText<UTF8> chunk = loop.Chunk();
    receiver.Write(chunk.begin(), chunk.end());
  }
  // Closed by hand because the destructor would swallow a failure.
  path.Close();
  receiver.End();
}

}  // namespace

// A start at or past the file's size gives an empty range: the receiver sees Begin and End with no
// Write between them.
void SendFileToReceiver(const FileLocation& location, DataReceiver& receiver, std::uint64_t start) {
  SendChunks(location, receiver, [&](char* buffer, WindowsPlatform::FileReadingPath& path) {
    return FileReadingLoop(buffer, buffer + kChunkBytes, path, start);
  });
}

void SendFileRangeToReceiver(const FileLocation& location, DataReceiver& receiver,
                             std::uint64_t start, std::uint64_t end) {
  SendChunks(location, receiver, [&](char* buffer, WindowsPlatform::FileReadingPath& path) {
    return FileReadingLoop(buffer, buffer + kChunkBytes, path, start, end);
  });
}

void SendFileLinesToReceiver(const FileLocation& location, LineReceiver& receiver,
                             std::uint64_t start) {
  LineMaker lines(receiver);
  SendFileToReceiver(location, lines, start);
}

void SendFileMessageToReceiver(const FileLocation& location, MessageReceiver& receiver,
                               std::uint64_t start) {
  MessageMaker message(receiver);
  SendFileLinesToReceiver(location, message, start);
}

void WriteBytesToFile(ConstByteRange bytes, const FileLocation& location) {
  WindowsPlatform::FileWritingPath path(location,
                                        WindowsPlatform::FileWritingPath::CreateOrTruncateTag());
  FileWriter(path, 0).Write(bytes.begin, bytes.end);
  path.Close();
}

void WriteTextToFile(UText<UTF8> text, const FileLocation& location) {
  WriteBytesToFile(ConstByteRange(text), location);
}

void WriteStringToOpenFile(UText<UTF8> bytes, WindowsPlatform::FileWritingPath& path) {
  // Writes from offset 0 and does not shorten the file here: 10 bytes over a 30-byte file leave
  // the last 20 in place.
  FileWriter(path, 0).Write(bytes);
  path.Close();
}

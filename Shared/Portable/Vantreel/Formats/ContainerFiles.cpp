/*
 * Connects whole files to the streaming container classes: one function compresses, one expands
 * into a receiver, and one expands into a file by giving the second a sink.
 */
#include "Shared/Portable/Vantreel/Formats/ContainerFiles.h"

#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Files/FileTransfers.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Formats/CompressedChunkReader.h"
#include "Shared/Portable/Vantreel/Formats/CompressedFileWriter.h"
#include "Shared/Portable/Vantreel/Formats/FileDataSink.h"

namespace {

constexpr std::size_t kChunkBytes = 2048;

}  // namespace

void CompressFile(const FileLocation& source, const FileLocation& target, WriteRoom& room) {
  WindowsPlatform::FileWritingPath file(target,
                                        WindowsPlatform::FileWritingPath::CreateOrTruncateTag());
  CompressedFileWriter writer;
  writer.AttachFile(file, 0, room);
  SendFileToReceiver(source, writer);
  // Closed only after the transfer, because the writer's End still patches and flushes through the
  // open file.
  file.Close();
}

void ExpandCompressedFile(const FileLocation& source, DataReceiver& receiver) {
  WindowsPlatform::FileReadingPath file(source, false);
  char buffer[kChunkBytes];
  CompressedChunkReader chunks(buffer, buffer + kChunkBytes);
  receiver.Begin();
  // Content of 5000 bytes arrives as writes of 2048, 2048 and 904. Each chunk points into buffer,
  // so it must be written before Next overwrites it.
  for (chunks.Open(file); chunks.HasData(); chunks.Next()) {
    const UText<UTF8> chunk = chunks.Chunk();
    receiver.Write(chunk.begin(), chunk.end());
  }
  receiver.End();
  file.Close();
}

void ExpandContainerToFile(const FileLocation& source, const FileLocation& target,
                           WriteRoom& room) {
  // The target is truncated before the source is opened, so a missing source leaves it empty.
  WindowsPlatform::FileWritingPath file(target,
                                        WindowsPlatform::FileWritingPath::CreateOrTruncateTag());
  FileDataSink sink(room);
  sink.SetTarget(file, 0);
  ExpandCompressedFile(source, sink);
  file.Close();
}

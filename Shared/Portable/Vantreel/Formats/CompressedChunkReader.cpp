/*
 * Steps through a container's content by overwriting one caller-supplied buffer, with Open loading
 * the first chunk through Next.
 */
#include "Shared/Portable/Vantreel/Formats/CompressedChunkReader.h"

#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"

CompressedChunkReader::CompressedChunkReader(char* bufferBegin, char* bufferEnd)
    : bufferBegin_(bufferBegin),
      bufferEnd_(bufferEnd),
      dataBegin_(bufferBegin),
      dataEnd_(bufferBegin) {
  VYD_REQUIRE(bufferEnd > bufferBegin);
}

void CompressedChunkReader::Open(WindowsPlatform::FileReadingPath& file) {
  reader_.Open(file);
  Next();
}

void CompressedChunkReader::Next() {
  // Emptying the chunk first lets HasData turn false once the container has run out.
  dataEnd_ = dataBegin_ = bufferBegin_;
  if (reader_.HasData()) {
    MutableByteRange room(bufferBegin_, bufferEnd_);
    reader_.ReadSome(room);
    dataEnd_ = room.position;
  }
}

/*
 * Pumps text from a reader to a receiver through one reused stack buffer.
 */
#include "Shared/Portable/Vantreel/Data/TransferText.h"

#include "Shared/Portable/Vantreel/Data/TransferData.h"

void TransferText(UTextReader<UTF8>& reader, UTextReceiver<UTF8>& receiver) {
  char buffer[kTransferBufferBytes];
  receiver.Begin(UTF8());
  while (reader.HasData()) {
    MutableByteRange range(buffer, buffer + kTransferBufferBytes);
    reader.ReadSome(range);
    // The cut falls wherever the read stopped, so a character may be split between two writes.
    receiver.Write(UText<UTF8>(buffer, range.position));
  }
  receiver.End();
}

/*
 * Drives whole streams into receivers through stages nested on the stack. The functions that
 * return a string wrap their result in a receiver, put a filter or a labeller in front where
 * needed, and pump the bytes through that chain.
 */
#include "Shared/Portable/Vantreel/Data/TransferData.h"

#include "Shared/Portable/Vantreel/Data/DataFilterer.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Data/TextEncodingDataLabeller.h"
#include "Shared/Portable/Vantreel/Data/UStringReceiver.h"

void TransferData(DataReader& reader, DataReceiver& receiver) {
  char buffer[kTransferBufferBytes];
  receiver.Begin();
  while (reader.HasData()) {
    // A fresh range each round puts the position back to the start of the buffer. ReadSome
    // advances it, so [buffer, position) is what this round produced.
    MutableByteRange range(buffer, buffer + kTransferBufferBytes);
    reader.ReadSome(range);
    receiver.Write(buffer, range.position);
  }
  receiver.End();
}

void ReceiveWholeData(DataReceiver& receiver, UText<UTF8> bytes) {
  receiver.Begin();
  receiver.Write(bytes.begin(), bytes.end());
  receiver.End();
}

void FilterWholeData(DataReceiver& receiver, UText<UTF8> bytes, DataFilter& filter) {
  DataFilterer filterer(receiver, filter);
  ReceiveWholeData(filterer, bytes);
}

std::string FilterToString(UText<UTF8> bytes, DataFilter& filter) {
  std::string result;
  StringReceiver receiver(result);
  FilterWholeData(receiver, bytes, filter);
  return result;
}

AutoUString<UTF8> FilterToUString(UText<UTF8> bytes, DataFilter& filter) {
  AutoUString<UTF8> result;
  UStringReceiver<AutoUString<UTF8>> text(result);
  TextEncodingDataLabeller<UTF8> labeller(text);
  // The result is filled only when End has passed through the labeller to the UStringReceiver, so
  // it must not be used before this call returns.
  FilterWholeData(labeller, bytes, filter);
  return result;
}

AutoUString<UTF8> ReadAllText(DataReader& reader) {
  AutoUString<UTF8> result;
  UStringReceiver<AutoUString<UTF8>> text(result);
  TextEncodingDataLabeller<UTF8> labeller(text);
  TransferData(reader, labeller);
  return result;
}

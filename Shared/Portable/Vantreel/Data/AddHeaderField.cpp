/*
 * Plays the part of a message parser, making the receiver calls for one field or an empty body in
 * the order a receiver expects.
 */
#include "Shared/Portable/Vantreel/Data/AddHeaderField.h"

void AddHeaderField(MessageReceiver& receiver, UText<UTF8> name, UText<UTF8> value) {
  AddHeaderField(receiver, name, std::span<const UText<UTF8>>(&value, 1));
}

void AddHeaderField(MessageReceiver& receiver, UText<UTF8> name,
                    std::span<const UText<UTF8>> valuePieces) {
  DataReceiver& value = receiver.Header(0, name);
  value.Begin();
  // No pieces still gives Begin and End, so the field arrives with an empty value.
  for (const UText<UTF8>& piece : valuePieces) {
    value.Write(piece.begin(), piece.end());
  }
  value.End();
  receiver.EndHeader(0);
}

void WriteEmptyBody(MessageReceiver& receiver, std::uint64_t offset) {
  LineReceiver& body = receiver.Body(offset);
  body.Begin(offset);
  body.End(offset);
}

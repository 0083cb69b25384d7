#pragma once
#include <concepts>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Adds one header field of the relay's own to a message being written (an HTTP response or request
// receiver, or anything shaped like one): Header(name) gives the receiver of the value, which gets
// the value as one complete stream (Begin, Write, End), then EndHeader. Failures of the message
// pass through.
template <class Message>
requires requires(Message& message, UText<UTF8> name) {
  { message.Header(name) } -> std::convertible_to<DataReceiver&>;
  message.EndHeader();
}
void WriteHeaderField(Message& message, UText<UTF8> name, UText<UTF8> value) {
  DataReceiver& valueReceiver = message.Header(name);
  ReceiveWholeData(valueReceiver, value);
  message.EndHeader();
}

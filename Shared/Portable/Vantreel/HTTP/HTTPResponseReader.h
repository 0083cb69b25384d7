#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReader.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// A received HTTP response read by parts: the client connection implements it once a transfer has
// delivered the head. ReadHTTPResponse drives one into an HTTPResponseReceiver. Ownership: the
// texts and the reader returned belong to the implementation and stay valid while it is unchanged.
class HTTPResponseReader {
 public:
  virtual ~HTTPResponseReader() = default;

  virtual std::int32_t StatusCode() = 0;
  virtual UText<UTF8> StatusReason() = 0;
  // The raw header lines, without the status line.
  virtual UText<UTF8> HeaderText() = 0;
  virtual DataReader& BodyReader() = 0;
};

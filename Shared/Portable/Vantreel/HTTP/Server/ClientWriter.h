#pragma once
#include <cstddef>
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Text/ByteRange.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// A plug-in's raw connection to its client, for handlers that write a whole answer themselves
// (status line included) and read the request body themselves. WriteAll and ReadSome report a
// refused transfer by their result instead of raising, except the server's stop request, which
// always passes through. As a DataReceiver it writes through WriteAll: Begin and End do nothing,
// and a refused Write raises WriteClientError. Finish learns how the answer ended (the status sent
// and the body, or 0 and the reason it could not be sent).
// Ownership: implementations borrow the request's interface. Threads: the request's thread.
class ClientWriter : public DataReceiver {
 public:
  void Begin() override {}
  // WriteAll; false raises WriteClientError.
  void Write(const char* begin, const char* end) override;
  void End() override {}

  // Every byte of the range to the client; false when the connection refused them.
  virtual bool WriteAll(ConstByteRange bytes) = 0;
  // Waits until at least one body byte came and stores at most end - begin of them from begin;
  // true with the count, or false with a count of 0 when the client failed or made no progress
  // in time. Callers ask only while the body has bytes left.
  virtual bool ReadSome(char* begin, char* end, std::size_t& count) = 0;
  virtual void Finish(std::int32_t status, UText<UTF8> text) = 0;
  // The answer's head must say "Connection: close": the request or the settings close the
  // connection after it (HTTPPlugInInterface::RequiresClose).
  virtual bool RequiresClose() const { return false; }
  // Raises the server's stop request when the server is stopping.
  virtual void CheckForStop() = 0;
};

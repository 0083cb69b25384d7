/*
 * Carries a request's raw answer and body reads over the plug-in interface, turning exceptions
 * into false results except for the server's stop, which must unwind the handler.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPClientWriter.h"

#include <exception>

#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugInInterface.h"

bool HTTPClientWriter::WriteAll(ConstByteRange bytes) {
  try {
    interface_.Write(bytes.begin, bytes.end);
    return true;
  } catch (const HTTPPlugInAbortException&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
}

bool HTTPClientWriter::ReadSome(char* begin, char* end, std::size_t& count) {
  count = 0;
  try {
    MutableByteRange range(begin, end);
    // One interface read may bring nothing, so the loop goes on until a byte came; an empty buffer
    // skips it and gives true with a count of 0.
    while (range.position == begin && !range.IsFull()) {
      if (interface_.BodyBytesLeft() == 0) {
        return false;
      }
      interface_.ReadSome(range);
    }
    count = static_cast<std::size_t>(range.position - begin);
    return true;
  } catch (const HTTPPlugInAbortException&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
}

void HTTPClientWriter::CheckForStop() { interface_.CheckForStop(); }

bool HTTPClientWriter::RequiresClose() const { return interface_.RequiresClose(); }

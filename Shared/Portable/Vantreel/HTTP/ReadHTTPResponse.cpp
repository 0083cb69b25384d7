#include "Shared/Portable/Vantreel/HTTP/ReadHTTPResponse.h"

#include <cstddef>
#include <memory>

#include "Shared/Portable/Vantreel/Data/DataReader.h"
#include "Shared/Portable/Vantreel/HTTP/HeadersToResponse.h"

namespace {

constexpr std::size_t kBodyBlockBytes = 262144;

}  // namespace

void ReadHTTPResponse(HTTPResponseReader& reader, HTTPResponseReceiver& receiver) {
  const UText<UTF8> reason = reader.StatusReason();
  receiver.Status(reader.StatusCode(), reason);
  ReadHeaderTextIntoResponse(receiver, reader.HeaderText());
  DataReceiver& body = receiver.Body();
  // Whatever has arrived goes on in one block: a large body is written in few large pieces.
  const std::unique_ptr<char[]> block(new char[kBodyBlockBytes]);
  DataReader& bodyReader = reader.BodyReader();
  body.Begin();
  while (bodyReader.HasData()) {
    MutableByteRange range(block.get(), block.get() + kBodyBlockBytes);
    bodyReader.ReadSome(range);
    body.Write(block.get(), range.position);
  }
  body.End();
  receiver.End();
}

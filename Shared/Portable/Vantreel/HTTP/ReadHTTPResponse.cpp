#include "Shared/Portable/Vantreel/HTTP/ReadHTTPResponse.h"

#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/HTTP/HeadersToResponse.h"

void ReadHTTPResponse(HTTPResponseReader& reader, HTTPResponseReceiver& receiver) {
  const UText<UTF8> reason = reader.StatusReason();
  receiver.Status(reader.StatusCode(), reason);
  ReadHeaderTextIntoResponse(receiver, reader.HeaderText());
  DataReceiver& body = receiver.Body();
  TransferData(reader.BodyReader(), body);
  receiver.End();
}

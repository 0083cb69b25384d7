/*
 * Copies another map's fields into the record, in that map's iteration order.
 */
#include "Shared/Portable/Vantreel/HTTP/HTTPResponse.h"

void HTTPResponse::AddHeaders(const HTTPHeaderMap& headers) {
  for (HTTPHeaderMap::ValueIterator it = headers.begin(); it != headers.end(); ++it) {
    AddHeader(it.Name(), it.Value());
  }
}

#pragma once
#include <atomic>
#include <string>

#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequestOptions.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponse.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseMaker.h"
#include "Shared/Portable/Vantreel/HTTP/SendHTTPRequest.h"
#include "Shared/Portable/Vantreel/Threads/Errors.h"
#include "Shared/Portable/Vantreel/Threads/Interruptor.h"

// What the tests of the HTTP client share.

// An interruptor that a test (or a receiver) sets from any thread.
class FlagInterruptor : public Interruptor {
 public:
  void CheckForStop() override {
    if (set_) {
      throw StopRequest();
    }
  }
  void Set() { set_ = true; }

 private:
  std::atomic<bool> set_{false};
};

// One request on a sender of its own, the answer recorded whatever its status.
inline HTTPResponse SendOnce(const HTTPRequestOptions& options, const std::string& method,
                             const std::string& url, const std::string& body = "",
                             const HTTPHeaderMap& headers = HTTPHeaderMap()) {
  HTTPResponse response;
  HTTPResponseMaker maker(response);
  ConstDataReader reader{UText<UTF8>(body)};
  SendHTTPRequestOnce(method, url, headers, reader, body.size(), maker, options);
  return response;
}

// A map of the fields given as name, value, name, value ...
inline HTTPHeaderMap Fields(std::initializer_list<const char*> namesAndValues) {
  HTTPHeaderMap map;
  for (auto it = namesAndValues.begin(); it != namesAndValues.end(); it += 2) {
    map.Add(it[0], it[1]);
  }
  return map;
}

#pragma once
#include <vector>

#include "Shared/Portable/Vantreel/Data/TextEncodingDataLabeller.h"
#include "Shared/Portable/Vantreel/Data/UStringReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/HTTPCookie.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/StructuredFieldReceiver.h"

// Reads the pairs of a request's "Cookie" value, cut by a StructuredFieldMaker, into cookies. It
// claims ";" and "=". The first token is a cookie's name, a token after "=" its value (a later
// one after the same "=" replaces it), a token after ";" begins the next cookie with that name;
// other delimiters only end tokens. End appends the last cookie, so every value read gives at
// least one. Ownership: borrows the list, which must outlive the receiver. Threads: one at a time.
class HTTPCookieReceiver : public StructuredFieldReceiver {
 public:
  explicit HTTPCookieReceiver(std::vector<HTTPCookie>& cookies) : cookies_(&cookies) {
    labeller_.SetTarget(text_);
  }
  HTTPCookieReceiver(const HTTPCookieReceiver&) = delete;
  HTTPCookieReceiver& operator=(const HTTPCookieReceiver&) = delete;

  void Start() override;
  void Delimiter(char byte) override;
  DataReceiver& Token() override;
  void End() override;
  const CharacterClass& Delimiters() const override;

 private:
  std::vector<HTTPCookie>* cookies_;
  HTTPCookie cookie_;
  char preceding_ = ' ';
  TextEncodingDataLabeller<UTF8> labeller_;
  UStringReceiver<CopiedUString<UTF8>> text_;
};

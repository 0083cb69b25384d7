/*
 * Gathers each name and value in one working cookie, which moves to the list when a token after
 * ";" begins another, or at End.
 */
#include "Shared/Portable/Vantreel/HTTP/MIME/HTTPCookieReceiver.h"

void HTTPCookieReceiver::Start() {
  cookie_ = HTTPCookie();
  preceding_ = ' ';
}

void HTTPCookieReceiver::Delimiter(char byte) {
  // Other delimiters leave preceding_ alone, so in "a=1.5" the 5 still counts as a value and
  // replaces the 1.
  if (byte == ';' || byte == '=') {
    preceding_ = byte;
  }
}

DataReceiver& HTTPCookieReceiver::Token() {
  if (preceding_ == '=') {
    text_.SetTarget(cookie_.value);
  } else {
    if (preceding_ == ';') {
      cookies_->push_back(std::move(cookie_));
      cookie_ = HTTPCookie();
    }
    text_.SetTarget(cookie_.name);
  }
  return labeller_;
}

void HTTPCookieReceiver::End() { cookies_->push_back(std::move(cookie_)); }

const CharacterClass& HTTPCookieReceiver::Delimiters() const {
  static constexpr CharacterClass kClaimed = CharacterClass().Add(';').Add('=');
  return kClaimed;
}

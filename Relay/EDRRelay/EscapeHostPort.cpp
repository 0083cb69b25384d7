/*
 * Builds pattern text byte by byte: "[::1]:443" becomes "\[::1\]:443".
 */
#include "Relay/EDRRelay/EscapeHostPort.h"

#include <string_view>

bool IsDroppedFromHostPort(char byte) noexcept {
  return std::string_view("$()*+?\\^|").find(byte) != std::string_view::npos;
}

std::string EscapeHostPort(UText<UTF8> text) {
  std::string escaped;
  // Room for the worst case, a backslash before each byte, so the loop never reallocates.
  escaped.reserve(text.View().size() * 2);
  for (const char byte : text.View()) {
    if (IsDroppedFromHostPort(byte)) {
      continue;
    }
    if (byte == '.' || byte == '[' || byte == ']') {
      escaped.push_back('\\');
    }
    escaped.push_back(byte);
  }
  return escaped;
}

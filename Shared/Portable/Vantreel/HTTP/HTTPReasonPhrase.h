#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/UText.h"

// The reason text of a status code, as the server writes it and as lines name a status: the
// standard phrase of each code that HTTP defines (200 "OK", 206 "Partial Content", 404 "Not
// Found", 408 "Request Timeout", 413 "Request Entity Too Large", 431 "Request Header Fields Too
// Large", 502 "Bad Gateway", ...), but 302 "Object Moved"; the empty text for any other code
// (418, 499, 599). A constant text.
UText<UTF8> HTTPReasonPhrase(std::int32_t code) noexcept;

// The reason of a status line, never empty: HTTPReasonPhrase, or for a code it does not name the
// words of its class ("Informational", "Success", "Redirection", "Client Error", "Server Error",
// "Unknown Status" outside 100-599), so that every line the relay writes has its reason.
UText<UTF8> HTTPStatusLineReason(std::int32_t code) noexcept;

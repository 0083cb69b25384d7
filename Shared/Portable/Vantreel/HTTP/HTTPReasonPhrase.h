#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/UText.h"

// The reason text the server writes for a status code: 200 "OK", 206 "Partial Content",
// 301 "Moved Permanently", 302 "Object Moved", 400 "Bad Request", 401 "Unauthorized",
// 403 "Forbidden", 404 "Not Found", 405 "Method Not Allowed", 406 "Not Acceptable",
// 408 "Request Timeout", 414 "Request-URI Too Long", 500 "Internal Server Error",
// 501 "Not Implemented", 503 "Service Unavailable"; the empty text for any other code. A constant
// text.
UText<UTF8> HTTPReasonPhrase(std::int32_t code) noexcept;

#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/ConstData.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The status texts of heads that plug-ins write themselves (WriteHandlerResponseHead): 200 "OK",
// 302 "Object Moved", 400 "Bad Request", 401 "Unauthorized", 403 "Forbidden", 404 "Not Found",
// 405 "Method Not Allowed", 503 "Service Unavailable", and "Internal Error" for every other code
// (206, 500 and 501 included). The texts of the codes it knows are HTTPReasonPhrase's; answer
// records use HTTPReasonPhrase itself, which knows more codes. Threads: constant texts.
UText<UTF8> HTTPStatusText(std::int32_t code) noexcept;

// "{code} {text}": the decimal code and its HTTPStatusText ("302 Object Moved").
ConstData<40> FormatStatusLineCode(std::int32_t code);

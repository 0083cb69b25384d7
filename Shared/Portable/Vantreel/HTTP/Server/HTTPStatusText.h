#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/ConstData.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The status texts of heads that plug-ins write themselves (WriteHandlerResponseHead): the phrase
// of HTTPReasonPhrase for the codes it names (200 "OK", 302 "Object Moved", 404 "Not Found", 408
// "Request Timeout", 413 "Request Entity Too Large", ...), but "Internal Error" for 206, 500 and
// 501 and for every code it does not name, so that a failure's status is never said with another
// status's words. Threads: constant texts.
UText<UTF8> HTTPStatusText(std::int32_t code) noexcept;

// "{code} {text}": the decimal code and its HTTPStatusText ("302 Object Moved").
ConstData<40> FormatStatusLineCode(std::int32_t code);

#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/UText.h"

// Media types as numbers: code = top-level index × 4096 + subtype index. Top-level indexes: text 0,
// image 1, audio 2, video 3, application 4, multipart 5, message 6, any other 7. A subtype outside
// its type's table gets the table's size as its index; every subtype of an other type gives 28672.
// Names are compared byte for byte, so callers lower-case them first. Threads: constant tables.

inline constexpr std::uint32_t kMediaTypeTextPlain = 0;
inline constexpr std::uint32_t kMediaTypeImageXBMP = 4102;
inline constexpr std::uint32_t kMediaTypeApplicationPKCS7Signature = 16408;
inline constexpr std::uint32_t kMediaTypeMultipartMixed = 20480;
inline constexpr std::uint32_t kMediaTypeMultipartDigest = 20482;
inline constexpr std::uint32_t kMediaTypeMultipartRelated = 20489;
inline constexpr std::uint32_t kMediaTypeMultipartSigned = 20491;
inline constexpr std::uint32_t kMediaTypeMultipartXDirectory2 = 20493;
inline constexpr std::uint32_t kMediaTypeMessageRFC822 = 24576;

inline constexpr std::uint32_t kMediaTypeMultipart = 5;
inline constexpr std::uint32_t kMediaTypeOther = 7;

// The top-level index of a type name: 0-6, or 7 for any other name.
std::uint32_t MediaTypeIndex(UText<UTF8> typeName) noexcept;
// The code of a subtype under a top-level index (an index above 7 counts as 7).
std::uint32_t MediaTypeCode(std::uint32_t typeIndex, UText<UTF8> subtypeName) noexcept;

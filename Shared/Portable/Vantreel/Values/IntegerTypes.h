#pragma once
#include <cstdint>

// The integer names of the number functions: FormatDecimal<UInt32> is FormatDecimal<std::uint32_t>.
using UInt32 = std::uint32_t;
using UInt64 = std::uint64_t;
using Int32 = std::int32_t;
using Int64 = std::int64_t;

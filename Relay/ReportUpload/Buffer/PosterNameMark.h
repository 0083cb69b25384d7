#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"

// The mark a file name of the report buffer's trees carries of the address that posted what the
// file holds, so that a walk after a restart counts the file as that address's again
// (BufferDirectoryUsage.h): "--" and the address in lower-case hex at the name's end, 8 digits for
// an IPv4 address, 16 for an IPv6 /64 (the key's prefix). Only reports set aside carry it
// (SetAsideBatches.h), whose names are hex digits and dashes, which the mark keeps them.
// Threads: none; plain functions.
class PosterNameMark {
 public:
  // "--0a000001" for 10.0.0.1.
  static std::string Of(const ClientAddressKey& poster);
  // The poster a name carries at its end; none when it carries no mark.
  static std::optional<ClientAddressKey> In(std::string_view name) noexcept;
};

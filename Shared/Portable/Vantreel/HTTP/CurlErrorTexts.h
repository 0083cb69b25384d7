#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The texts of the HTTP client's failures. They are the relay's own table (the texts that its
// earlier libcurl gave for codes 0 to 88), not the texts of the linked libcurl, so messages stay
// the same whatever libcurl is installed; each passes through the process-wide format override
// context (FormatOverrideContext::Lookup), which may replace it. Threads: any thread.

// The text of a CURLcode: "Unknown error" for a code the table does not list (obsolete codes and
// codes above 88).
UText<UTF8> CurlCodeText(std::int32_t code);
// The text of a CURLMcode (-1 to 6), "Unknown error" for any other.
UText<UTF8> CurlMultiCodeText(std::int32_t code);

// "HTTP Error {code}: {error}", and ": {more_error}" after it when the error-buffer text is not
// empty; the code in unsigned decimal. Code 18 reads "An unknown error occurred while
// transferring data from the server" in place of its table text.
CopiedUString<UTF8> FormatCurlErrorText(std::int32_t code, UText<UTF8> errorBufferText);
// "HTTP Error {code}: {error}" for a CURLMcode.
CopiedUString<UTF8> FormatCurlMultiErrorText(std::int32_t code);

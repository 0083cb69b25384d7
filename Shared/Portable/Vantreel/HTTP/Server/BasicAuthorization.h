#pragma once
#include <optional>

#include "Shared/Portable/Vantreel/Platform/DataProtection.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The user name and password of an "Authorization: Basic" header. The password stays in wiped
// memory and is never logged; copy it only into another WipedByteVector.
struct BasicCredentials {
  CopiedUString<UTF8> user;
  WipedByteVector password;
};

// The credentials in the Base64 text that follows "Basic " (the caller checks that prefix). Bytes
// outside the Base64 alphabet (blanks, line breaks) are skipped. The user is what comes before the
// first ":" of the decoded bytes, the password all that follows it (further ":" included); none
// when there is no ":". Never fails. Threads: a pure function; every decoded byte is wiped.
std::optional<BasicCredentials> ParseBasicAuthorization(UText<UTF8> credentials);

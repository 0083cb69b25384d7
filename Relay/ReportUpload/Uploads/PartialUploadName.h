#pragma once
#include <cstdint>
#include <optional>

#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The partial file of a buffer upload keeps the total its sender declared when the upload began in
// its own name, "_{digest key}.{total in decimal}", so that the total cannot change while the file
// grows.
// Threads: plain functions.
FileName PartialUploadName(UText<UTF8> digestKey, std::uint64_t total);
// The total of a name of that form (any letters before the last "."); none for every other name,
// such as a name without digits after its last "." or a total beyond 64 bits.
std::optional<std::uint64_t> DeclaredUploadTotal(UText<UTF8> name);

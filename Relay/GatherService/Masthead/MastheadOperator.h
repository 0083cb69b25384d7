#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// One entry of a masthead's operator list (ParseOperatorList). Threads: a plain value.
struct MastheadOperator {
  std::int32_t sequence = 0;  // ":seq=", 1 or more
  CopiedUString<UTF8> commonName;    // ":cn="
  CopiedUString<UTF8> type;          // ":type="
  CopiedUString<UTF8> databaseName;  // ":dbname="
  bool actionsEnabled = false;       // ":actions=" is exactly "Enable"
  // False when another entry without databaseIsSource has the same common name and type (ASCII
  // case ignored): both are then inactive.
  bool active = true;
  bool databaseIsSource = false;  // ":dbis=" is "true", case ignored
};

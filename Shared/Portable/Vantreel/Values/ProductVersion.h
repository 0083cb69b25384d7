#pragma once
#include "Shared/Portable/Vantreel/Text/UText.h"

// The relay's product version, as its banner, user agents, replies and pages write it.
inline constexpr UText<UTF8> kProductVersion = "9.7.3.12";

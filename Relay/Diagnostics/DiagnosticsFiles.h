#pragma once
#include "Shared/Portable/Vantreel/Text/UText.h"

// The diagnostics page's style sheet and script, compiled in from www/ (the build generates their
// definitions from the files). Threads: constants.
UText<UTF8> DiagnosticsStyleSheet() noexcept;
UText<UTF8> DiagnosticsScript() noexcept;

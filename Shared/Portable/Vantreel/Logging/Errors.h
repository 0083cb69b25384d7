#pragma once
#include "Shared/Portable/Vantreel/Text/DebuggableException.h"

// Failures of the logging folder. Log statements and writers never raise towards their callers.

// A StringPL capacity would not fit its 32-bit size word (above 4294967287 bytes).
class StringPLOutOfBoundsException : public DebuggableException {};

#pragma once
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of the content-file character set folder.

// The masthead's "x-vyd-pmf-charset" was asked for before a masthead reader was installed.
class MastheadCharsetUnavailable : public NonDumpableDebuggableException {};

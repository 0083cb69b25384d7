#pragma once
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of the action-site masthead's location and reading.

// The local client's storage path (HKEY_LOCAL_MACHINE
// "Software\Tarvok\DididaririRaderi\GlobalOptions" "StoragePath") is absent or empty, so the
// action-site masthead cannot be found.
class UnknownMastheadLocation : public NonDumpableDebuggableException {};

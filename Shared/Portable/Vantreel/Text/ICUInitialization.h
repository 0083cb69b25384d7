#pragma once
#include "Shared/Portable/Vantreel/Text/ICUResult.h"

// Start-up of ICU, the first step of the service before anything converts: u_init (u_cleanup when
// it fails), then ICU's default converter is set to "UTF-8", the system code page, so that neither
// systemd's environment nor a C locale makes it US-ASCII. Returns the ICUResult "u_init"; the
// service drops it and starts either way. Threads: a start-up action, before other threads use ICU.
ICUResult InitializeICU();

#pragma once
#include "Shared/Portable/Vantreel/Threads/Event.h"

// The relay's process-wide stop event: clear from the start of the process, set once by the stop
// callback (RelayServiceStop) and never reset. Every loop and long operation of the components ends
// when it is set: they are given it, or an interruptor on it. It lives until the process ends.
// Threads: any thread.
Event& RelayStopEvent();

// Whether the stop event is set (a wait of zero).
bool IsStopRequested();

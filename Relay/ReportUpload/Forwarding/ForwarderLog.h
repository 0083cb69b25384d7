#pragma once
#include <string>

// The lines of the report road's forwarding, said on "critical" (the default log), and the text of
// the failure being handled, for every class of this folder; it depends on nothing of the folder.
// Threads: plain functions, any thread.

// Writes the line on the "critical" channel when that is enabled.
void LogForwarderCritical(const std::string& line);
// The text of the exception being handled.
std::string DescribedForwarderException();

#pragma once
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// Inside a catch block: the text of the exception being handled, for the log line of every catch
// block that logs. A program exception (DebuggableException) gives its Message(); any other
// std::exception the bytes of its what(); anything else (or no exception) "No diagnostic message
// available".
CopiedUString<UTF8> DescribeCurrentException();

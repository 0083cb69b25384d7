#pragma once
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseReader.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseReceiver.h"

// Drives a received response into a receiver: Status(code, reason), the header lines as Header and
// EndHeader calls (names lower-cased), Body with the whole body pumped into it in blocks of what
// has arrived (up to 256 KiB), End. The status is not judged: a caller that expects one raises
// UnexpectedHTTPResponse itself. Failures of the reader, the header size limit and the receiver
// pass through unchanged.
void ReadHTTPResponse(HTTPResponseReader& reader, HTTPResponseReceiver& receiver);

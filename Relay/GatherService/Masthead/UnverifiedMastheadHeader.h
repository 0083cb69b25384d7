#pragma once
#include "Shared/Portable/Vantreel/Data/DataReader.h"
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The one reading of a masthead's headers before, or without, its signature being checked: what
// the start-up stand-ins need until the masthead's whole reader exists. The message is read as
// multipart/signed with its signature ignored; only the header block of the signed content counts
// (neither the outer message's headers nor the content's body and parts).
// Threads: any thread; one call per reader.

// Streams the value of every content header named `name` (lower case: names are compared
// lower-cased) into `value`, each as one whole stream (Begin, Write..., End), in the order of the
// headers; other headers are skipped. Raises NotASignedMessage for a message of another type,
// InvalidMIMEData for a malformed Content-Type, and the reader's and the receiver's failures.
void ReadUnverifiedMastheadHeader(DataReader& message, UText<UTF8> name, DataReceiver& value);

class MastheadHeaderReceiver;

// The same reading with every content header given to a masthead header receiver (Reset first).
void ReadUnverifiedMastheadHeaders(DataReader& message, MastheadHeaderReceiver& headers);

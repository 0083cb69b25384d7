#pragma once
#include "Shared/Portable/Vantreel/Data/DataReader.h"

// The start-up's question whether the action-site masthead asks for FIPS mode, answered from the
// one header it needs until the masthead's whole reader exists; the relay run sequence binds it as
// the stand-in "ActionSiteMastheadRequiresFIPS". The signature is not checked: the answer only
// chooses how the crypto library starts, before anything could be verified.
// Threads: any thread.

// Reads a masthead message as multipart/signed with its signature ignored and answers whether the
// signed content's header "x-vyd-require-fips-cryptography" holds a non-zero decimal number
// (blanks and TABs are skipped; any other byte, or a number beyond 32 bits, makes a value that
// counts for nothing). Of several such headers the last readable one counts; without one the
// answer is false. The outer message's headers and the content's body are not looked at.
// Raises NotASignedMessage for a message of another type, InvalidMIMEData for a malformed
// Content-Type, and the reader's failures.
bool ReadMastheadRequiresFIPSHeader(DataReader& message);

// False when the file at ActionSiteMastheadPath does not exist, else ReadMastheadRequiresFIPSHeader
// of the file. Raises what ActionSiteMastheadPath raises (UnknownMastheadLocation), the file's
// read failures and those of the reading above.
bool ActionSiteMastheadRequiresFIPSStandIn();

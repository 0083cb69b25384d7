#pragma once
#include "Relay/Mailbox/MailboxResponse.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

class DataReceiver;

// Writes one mailbox's signed directory list again, byte for byte as its signer wrote it, since
// the stored signature covers a digest of exactly these bytes. Lines end with CR LF:
//   MIME-Version: 1.0
//   Content-Type: multipart/x-directory2; boundary="beArMO"
//   Date: <the mailbox's Timestamp as an internet date in UTC>
//   Source-versions: <its version as many-version text>
//   ActionSiteEpoch: <the epoch as an internet date in UTC>
//   <empty line>
// then, per file entry in stored order, a part: the delimiter (a line break, "--beArMO" and a line
// break), an empty line, each attribute of the file's record as "name: value" (a value's line
// breaks continue on a line starting with TAB), "Encrypted-Data: " and the Base64 of the entry's
// bytes when it has any, and an empty line; finally a line break, "--beArMO--" and a line break.
// Begins and ends the output. A file entry whose FileID is not in `files` is a fault of the caller:
// RequirementFailure (logged as "REQUIREMENT FAILURE: file != files.end() ..."), nothing more is
// written. The output's failures and those of the multipart writer (LineContainsLineBreak for an
// attribute name with a line break, PartContainsPartBoundary) pass through.
// Threads: one call per output.
void MailboxDirList(DataReceiver& output, Time epoch, const MailboxRecord& mailbox,
                    const MailboxFileTable& files);

#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/FileLists/STDFileList.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"

class SignatureAcceptancePolicy;
struct FileListHeaderSet;

// Reads a downloaded file-list document, plain or in a "##SC001" container, with every list it
// holds (nested in multipart/mixed, or signed, whose signatures are not checked here) merged into
// one, into "list". "callerVersion" is the site version the caller holds: the list's difference
// URL is the one from that version. The list changes only when the whole document was read; every
// failure leaves it as it was, but for an action-site epoch the time parser refuses, which leaves
// it cleared. Failures: NotAFileList, the file errors, ZlibError, and those of the entries and
// headers (FileListEntryMaker.h, FileListHeaderSetMaker.h). Threads: any thread; the list belongs
// to the caller.
void ReadFileList(const FileLocation& location, std::uint32_t callerVersion, STDFileList& list);

// ReadFileList for a signed document: every list it holds must be a signed entity whose signature
// the policy accepts (the site gatherer passes a FileListSignaturePolicy or a
// CustomSiteSignaturePolicy), and the CRLs the signatures carry join the policy's revocation store
// (SignatureAcceptancePolicy::Revocations). A header-set copy, when given, receives the list
// headers too. A leaf that is not signed raises NotASignedMessage; one whose signers the policy
// refuses raises NoAuthorizedSignature holding the last refusal as its cause (NoVerifiedSignature
// when no signer verified); the list and the copy are then as they were. Requires OpenSSL
// start-up.
void ReadSignedFileList(const FileLocation& location, std::uint32_t callerVersion,
                        STDFileList& list, SignatureAcceptancePolicy& policy,
                        FileListHeaderSet* headerSetCopy);

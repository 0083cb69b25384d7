#pragma once
#include <optional>
#include <string>

// What an administrator should do about a failure that ended the relay's start, in one sentence
// that names the file, the system's words and the remedy, said after the failure's own line (on the
// console and in the log). Threads: the service thread.

// For the failure being handled (call inside a catch block): a masthead that is missing (and its
// folder, when that is missing too), no masthead, not signed or not signed by the deployment's
// roots (with libcrypto's words for the chain's failure); an authenticating relay without its
// credentials (the key storage folder and the setting to turn off while the local client makes
// its key exchange); trust anchors that are not set or cannot
// be read (the file and why: TrustAnchorsUnreadable); a storage path missing from the machine
// settings. A masthead or trust-anchor file that the relay's account may not read (a permission,
// not a missing file) names the account and the chown that lets it, or, when the account owns the
// file already and its mode lets the owner not read it, the mode and the chmod that lets it. None
// for any other failure, whose own line is all there is to say.
std::optional<std::string> StartFailureAdvice();

// For a start that cannot find the action-site masthead because the local client's storage path is
// missing ("Client StoragePath Registry entry missing."): where to set it.
std::string ClientStoragePathAdvice();

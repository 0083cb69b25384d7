#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// The systemd unit that installs the relay as a service, "VYDRelay.service". Threads: pure
// functions (the directory is read from the environment at each call).

inline constexpr char kSystemdUnitName[] = "VYDRelay.service";

// The unit's location: VYD_SYSTEMD_DIR (default /etc/systemd/system) joined with the unit name.
FileLocation SystemdUnitLocation();

// Whether the text can stand as one value of a unit line: no control characters (a line break
// would start a line of its own).
bool IsValidSystemdValue(UText<UTF8> value) noexcept;

// Whether the unit's User= names an account systemd can run the service as: a name the system's
// account database knows, or a decimal user ID (taken as it is, as systemd takes it).
bool IsKnownAccount(UText<UTF8> user);
// The user ID of such an account; none for an account IsKnownAccount refuses.
std::optional<std::uint32_t> AccountUserID(UText<UTF8> user);

// The first item of the state root (the root itself, then what it holds, links not followed, at
// most the first 10,000) that does not belong to `user`, which the service running as that
// account could not use (it makes and replaces its files as their owner, mode 0600); none when
// the account is root, is unknown, or owns every item looked at, and none for a root that is no
// folder (its absence is the state root check's to say).
std::optional<std::string> StateRootItemNotOwnedBy(UText<UTF8> user, UText<UTF8> stateRoot);
// For such an item, the remedy in one sentence: "The account {user} cannot use the state root
// {root} ({item} is not its own): give it the root with chown -R {user} {root}"; none when
// StateRootItemNotOwnedBy finds none.
std::optional<std::string> StateRootOwnershipAdvice(UText<UTF8> user, UText<UTF8> stateRoot);
// The name of the account the process runs as (its effective user ID), or that ID in decimal when
// the account database has no name for it; chown takes either.
std::string OwnAccountName();

// The unit: a notifying service of the absolute executable with VYD_ROOT set to the absolute state
// root, run as `user` with the umask 0077 (whatever it creates, through the file layer or not, is
// that account's alone), restarted on failure (an exit status other than 0), wanted by
// multi-user.target. Paths are quoted when they hold blanks or quotes, and "%" and "\" escaped, so
// systemd reads them back as given. The texts must pass IsValidSystemdValue.
CopiedUString<UTF8> SystemdUnitText(UText<UTF8> displayName, UText<UTF8> executablePath,
                                    UText<UTF8> stateRoot, UText<UTF8> user);

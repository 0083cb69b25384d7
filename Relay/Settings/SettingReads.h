#pragma once
#include <cstdint>

#include "Relay/Settings/GatherSettingNames.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// The reads that the relay's settings records (gather, download, report) share: one setting of the
// table in GatherSettingNames.h read the way every record reads it, and the folders that more than
// one record builds on. Nothing is cached; each call reads the store again.
// Threads: any thread; the callers' records serialise their reads under their own locks.

// A client setting's number (ReadClientSettingNumber: absent or without digits, the default; a
// stray byte, the default written back; above the maximum, the maximum written back).
std::uint32_t ReadSettingNumber(const GatherNumberSetting& setting);
// A client setting's flag (ReadClientSettingBool).
bool ReadSettingFlag(const GatherFlagSetting& setting);
// True when the client setting is present, an empty text too.
bool IsClientSettingPresent(UText<UTF8> name);
// A relay setting (store kind 2) through a ConfigurationNumber made for this call, never below the
// setting's minimum.
std::uint32_t ReadRelaySettingNumber(const GatherRelayNumberSetting& setting);
// A text setting of the given store kind; empty when not set.
CopiedUString<UTF8> ReadRelaySettingText(SettingStoreKind kind,
                                         const GatherRelayTextSetting& setting);

// "base/name".
FileLocation ChildFolder(const FileLocation& base, UText<UTF8> name);
// The folder, created with its missing parents (the folder errors pass through).
FileLocation CreatedFolder(FileLocation folder);
// storage + "Mirror Server" (GetServerStoragePath; MissingRegistrySetting when not configured).
FileLocation MirrorServerFolder();
// storage + "Mirror Server" + "config", created.
FileLocation MirrorConfigFolder();
// The location of a machine value of "Dazovevari Ruruvo" when set, else storage + "first" (+
// "second" when given); not created.
FileLocation MachinePathOr(const GatherRelayTextSetting& setting, UText<UTF8> first,
                           UText<UTF8> second = UText<UTF8>());

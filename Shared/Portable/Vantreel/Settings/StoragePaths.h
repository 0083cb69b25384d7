#pragma once
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The folders and files that machine settings name, as locations.

// The location that a path setting's text names. A text starting with "/" is that path (one
// trailing "/" dropped). Any other text (a relative path, or a Windows path such as "\wwwroot" or
// "C:\data", whose drive prefix is dropped) lies inside MachineStateRoot(): it is split at "/" and
// "\" and appended so that it never leaves the root ("..\x" gives <root>/x). An empty text gives
// the empty location. Raises IllegalFileName for a component the file system cannot hold.
FileLocation PathSettingLocation(UText<UTF8> text);

// The server storage folder: HKEY_LOCAL_MACHINE "Software\Tarvok\Dazovevari Ruruvo\GlobalOptions"
// value "StoragePath" (a ConfigurationString of kind 1), read at every call. Raises
// MissingRegistrySetting "Dazovevari Ruruvo/StoragePath regkey missing" when it is empty or absent.
FileLocation GetServerStoragePath();
// The relay's web root: the machine value "wwwRootFolder" of "Dazovevari Ruruvo"
// (HKEY_LOCAL_MACHINE "Software\Tarvok\Dazovevari Ruruvo", a ConfigurationString of kind 1 with an
// empty module) as a path setting's location when it is set, else "wwwrootvyd" in the server
// storage folder; read at every call, nothing created. Raises as GetServerStoragePath when it needs
// that folder and it is missing.
FileLocation WebRootLocation();
// The local client's storage folder: "Software\Tarvok\DididaririRaderi\GlobalOptions" value
// "StoragePath" likewise; raises MissingRegistrySetting "DididaririRaderi/StoragePath regkey
// missing".
FileLocation GetClientStorageLocation();
// The client's "KeyStorage" folder inside its storage folder; raises as GetClientStorageLocation.
FileLocation GetKeyStorageFolder();
// The file `fileName` (one path component; IllegalFileName otherwise) in the key storage folder,
// or the empty location, without a report, when the client storage path is missing.
FileLocation GetKeyStorageFile(UText<UTF8> fileName);
// GetKeyStorageFile of each key storage file.
FileLocation GetClientCertificatePath();
FileLocation GetClientCACertificatePath();
FileLocation GetLegacyClientCertificatePath();
FileLocation GetLegacyClientCACertificatePath();
FileLocation GetEncryptedClientKeyPath();

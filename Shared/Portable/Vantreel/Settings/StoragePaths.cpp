/*
 * Resolves the folders and files that machine settings name. Two storage folders come from the
 * "StoragePath" value of their application, and the web root and the key storage files are built
 * on top of them. Each call reads the settings again, so a changed path holds from the next call.
 * A missing storage path raises MissingRegistrySetting, which only GetKeyStorageFile turns into an
 * empty location.
 */
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"

#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Files/MachineStateRoot.h"
#include "Shared/Portable/Vantreel/Files/PathComponents.h"
#include "Shared/Portable/Vantreel/Platform/ClientDataDirectoryNames.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationString.h"
#include "Shared/Portable/Vantreel/Settings/Errors.h"
#include "Shared/Portable/Vantreel/Text/CharacterClass.h"

namespace {

FileLocation ReadStoragePath(UText<UTF8> application, UText<UTF8> missingMessage) {
  const ConfigurationString setting(kMachineSettings, application, "GlobalOptions", "StoragePath",
                                    "");
  // The default is empty, so an absent value and an empty one end in the same error.
  if (setting.Value().IsEmpty()) {
    throw MissingRegistrySetting(missingMessage);
  }
  return PathSettingLocation(setting.Value());
}

}  // namespace

FileLocation PathSettingLocation(UText<UTF8> text) {
  if (text.IsEmpty()) {
    return FileLocation();
  }
  if (*text.begin() == '/') {
    return FileLocation(text);
  }
  // Tested after the leading "/", so what follows a drive prefix is never taken as absolute:
  // "C:/data" becomes "/data" and is appended under MachineStateRoot().
  if (text.Length() >= 2 && LetterCharacters().Contains(text.begin()[0]) &&
      text.begin()[1] == ':') {
    text = UText<UTF8>(text.begin() + 2, text.end());
  }
  return AppendRelativePath(MachineStateRoot(), text);
}

FileLocation GetServerStoragePath() {
  return ReadStoragePath("Dazovevari Ruruvo", "Dazovevari Ruruvo/StoragePath regkey missing");
}

FileLocation WebRootLocation() {
  const ConfigurationString folder(kMachineSettings, "Dazovevari Ruruvo", "", "wwwRootFolder", "");
  // The server storage path is read only without this setting, so a configured web root works even
  // when "StoragePath" is missing.
  if (!folder.Value().IsEmpty()) {
    return PathSettingLocation(folder.Value());
  }
  return GetServerStoragePath().Child(FileName("wwwrootvyd"));
}

FileLocation GetClientStorageLocation() {
  return ReadStoragePath("DididaririRaderi", "DididaririRaderi/StoragePath regkey missing");
}

FileLocation GetKeyStorageFolder() {
  return GetClientStorageLocation().Child(FileName(kKeyStorageFolderName));
}

FileLocation GetKeyStorageFile(UText<UTF8> fileName) {
  // Built outside the try: an illegal name raises even when the storage path is missing.
  const FileName name(fileName);
  try {
    return GetKeyStorageFolder().Child(name);
  } catch (const MissingRegistrySetting&) {
    return FileLocation();
  }
}

FileLocation GetClientCertificatePath() { return GetKeyStorageFile(kClientCertificateFileName); }

FileLocation GetClientCACertificatePath() {
  return GetKeyStorageFile(kClientCACertificateFileName);
}

FileLocation GetLegacyClientCertificatePath() {
  return GetKeyStorageFile(kClientCertLegacyFileName);
}

FileLocation GetLegacyClientCACertificatePath() {
  return GetKeyStorageFile(kClientCACertLegacyFileName);
}

FileLocation GetEncryptedClientKeyPath() { return GetKeyStorageFile(kEncryptedClientKeyFileName); }

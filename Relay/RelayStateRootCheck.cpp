/*
 * Lists, as phrases for an administrator, what a state root still lacks before the relay can run
 * on it, and gives the text that says how to supply it. The checks build on each other: the
 * settings file must be usable before its values are looked up, and the local client's storage
 * folder must be known before the masthead can be looked for in it. Files are tested for existence
 * only; their contents are not read here.
 */
#include "Relay/RelayStateRootCheck.h"

#include <exception>
#include <string>

#include "Shared/Portable/Vantreel/Files/MachineStateRoot.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/TrustAnchors.h"
#include "Shared/Portable/Vantreel/Platform/HiveStore.h"
#include "Shared/Portable/Vantreel/Platform/RegistryKeys.h"
#include "Shared/Portable/Vantreel/Settings/ClientSettings.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"

namespace {

constexpr char kMastheadFileName[] = "ActionSite.apmm";

// The location a stored path setting names, or the empty location when it names none.
FileLocation StoredPath(UText<UTF8> text) {
  // A path that cannot be turned into a location must not end the check, so the exception becomes
  // an empty location, which the callers test for.
  try {
    return PathSettingLocation(text);
  } catch (const std::exception&) {
    return FileLocation();
  }
}

// An empty location counts as absent without the disk being asked.
bool IsFile(const FileLocation& location) { return !location.IsEmpty() && location.Exists(); }

}  // namespace

std::vector<CopiedUString<UTF8>> RelayStateRootCheck::MissingItems() const {
  const HiveStore hive = HiveStoreOf(RegistryRoot::kLocalMachine);
  const std::string hiveFile = hive.Location().Text().StdString();
  std::vector<CopiedUString<UTF8>> missing;
  // Returns with this single item, since the values checked below are expected in the same file
  // and would only add misleading entries.
  if (!hive.IsUsable()) {
    missing.emplace_back("a readable settings file " + hiveFile +
                         " (its first line \"Windows Registry Editor Version 5.00\")");
    return missing;
  }
  const struct {
    const char* application;
    const char* whose;
  } storagePaths[] = {{"Dazovevari Ruruvo", "the relay's"},
                      {"DididaririRaderi", "the local client's"}};
  FileLocation clientFolder;
  // Kept beside clientFolder because an empty folder alone does not tell whether the setting was
  // absent.
  bool clientFolderSet = false;
  for (const auto& path : storagePaths) {
    CopiedUString<UTF8> text;
    // The result is not tested; an unset value is recognised by its empty text, so the text is
    // made anew for each section and nothing carries over from the one before.
    ReadConfigurationString(kMachineSettings, path.application, "GlobalOptions", "StoragePath",
                            text);
    if (std::string(path.application) == "DididaririRaderi") {
      clientFolderSet = !text.IsEmpty();
    }
    if (text.IsEmpty()) {
      missing.emplace_back(std::string(path.whose) +
                           " storage folder: the value \"StoragePath\" of the section "
                           "[HKEY_LOCAL_MACHINE\\Software\\Tarvok\\" +
                           path.application + "\\GlobalOptions] in " + hiveFile +
                           " (a folder, absolute or inside the state root)");
    } else if (std::string(path.application) == "DididaririRaderi") {
      // Only the local client's folder is resolved, as the masthead is looked for there; the
      // relay's own path just has to be set.
      clientFolder = StoredPath(text);
    }
  }
  if (!clientFolder.IsEmpty()) {
    const FileLocation masthead(clientFolder, kMastheadFileName);
    if (!IsFile(masthead)) {
      missing.emplace_back("the deployment's action-site masthead " + masthead.Text().StdString());
    }
  } else if (!clientFolderSet) {
    // Without a folder there is no full path to show, so the bare file name is given. An unset
    // client path thus yields two items, the folder and the masthead.
    missing.emplace_back(std::string("the deployment's action-site masthead ") + kMastheadFileName +
                         ", in the local client's storage folder");
  }
  CopiedUString<UTF8> anchors;
  // An absent setting and an empty one are reported alike, as a setting still to be made.
  if (!ReadClientSettingString(kTrustAnchorsFileSetting, anchors) || anchors.IsEmpty()) {
    missing.emplace_back(std::string("the deployment's trust anchors: the setting ") +
                         kTrustAnchorsFileSetting +
                         " naming a PEM file of its current and legacy roots and their "
                         "registrars, in that order");
  } else if (const FileLocation file = StoredPath(anchors); !IsFile(file)) {
    // Shows the resolved path when there is one, otherwise the setting's text as stored, so the
    // administrator can find the value to correct.
    missing.emplace_back("the deployment's trust anchors " +
                         (file.IsEmpty() ? anchors.Text().StdString() : file.Text().StdString()) +
                         ", which " + kTrustAnchorsFileSetting + " names");
  }
  return missing;
}

CopiedUString<UTF8> RelayStateRootCheck::HowToProvide() const {
  // The current state root is put into the command, so the seeder works on the same root that was
  // checked.
  return CopiedUString<UTF8>(
      "A deployment provides them (README.md, \"Running as a service\"); for a trial the seeder "
      "gives the development ones: VYD_ROOT=" +
      MachineStateRoot().Text().StdString() +
      " build/tests/fakes/Masthead/SeedDevelopmentMasthead");
}

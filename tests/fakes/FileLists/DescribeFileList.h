/*
 * Writes a file list as plain text, one line for the list and one for each entry, so that two
 * lists can be compared as strings.
 */
#pragma once
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/FileLists/STDFileList.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"

// A file list as text, to compare two reads of a document (the tests and the fuzz target).

inline std::string Hex(const std::vector<OpenSSLHashValue>& digests) {
  // A space goes before each digest, so the text can follow another field directly and an empty
  // vector adds nothing.
  std::string text;
  for (const OpenSSLHashValue& digest : digests) {
    text += " " + std::to_string(digest.AlgorithmNID()) + ":" + digest.ToHexStdString();
  }
  return text;
}

// Every field of the list and its entries, one line each, to compare two reads.
inline std::string Describe(const STDFileList& list) {
  // A list without an epoch shows -1, and its ActionSiteEpoch is then not called.
  std::string text =
      "version " + std::to_string(list.Version()) + " sources " +
      FormatManyVersion(list.SourceVersions()).Text().StdString() + " full " +
      list.FullSiteURL().StdString() + " size " + std::to_string(list.FullSiteSize()) + " diff " +
      list.DifferenceURL().StdString() + " id " + std::to_string(list.UniqueID()) + " name " +
      list.DisplayName().StdString() + " relevance " + list.RelevanceText().StdString() +
      " epoch " +
      std::to_string(list.HasActionSiteEpoch() ? static_cast<Time>(list.ActionSiteEpoch()) : -1) +
      "\n";
  // Entries are written in the list's order, so the same entries in another order give a different
  // text.
  for (const FileListEntry& e : list.Entries()) {
    text += e.kind.Text().StdString() + " " + e.directoryPath.Text().StdString() + "|" +
            e.fileName.Text().StdString() + " " + e.url.Text().StdString() + " " +
            std::to_string(e.size) + " " + std::to_string(e.modified) + " c" +
            FormatManyVersion(e.creationVersions).Text().StdString() + " m" +
            FormatManyVersion(e.modificationVersions).Text().StdString() + Hex(e.digests) + " ha " +
            e.haURLName.Text().StdString() + " enc " + e.encryptedData + " agent " +
            std::to_string(e.agentSize) + Hex(e.agentDigests) + " t" +
            std::to_string(e.transform.type) + "\n";
  }
  return text;
}

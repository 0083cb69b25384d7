#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

#include "Relay/GatherService/Masthead/MastheadRecord.h"
#include "Relay/Interfaces/SiteMastheadLookup.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Every masthead the run has read and accepted, keyed by the gather URL it names (compared
// ignoring ASCII case, equal lengths; the empty key is a key too), at most one per key, in the
// order of registration. Lookups by site URL (FindMastheadForSiteURL) and the action-site state
// (MastheadState) register here, so later questions need no file access; the run makes one and
// gives it to both, and to the gathers as their SiteMastheadLookup. Every masthead it reads is
// judged over the revocation store it is given, which it answers as the gathers' store too.
// Ownership: holds copies; hands out copies; borrows the revocation store, which outlives it.
// Threads: any thread; one lock over every operation, held while Load reads and verifies a file
// (readings through the registry never overlap). The lock may be taken while the caller holds
// MastheadState's record lock, never the other way round.
class MastheadRegistry : public SiteMastheadLookup {
 public:
  // Replaces every record of the record's key by a copy of it; answers another copy.
  MastheadRecord Add(const MastheadRecord& record);
  // ReadMastheadFile(location, kinds, the revocation store) into a new record, then Add. A failed
  // reading registers nothing and passes its failure.
  MastheadRecord Load(const FileLocation& location, std::uint32_t kinds);
  bool Contains(UText<UTF8> key);
  // A copy of the record of the key; MastheadDoesNotExistException when there is none.
  MastheadRecord Get(UText<UTF8> key);
  // Removes the key's record; nothing when there is none.
  void Remove(UText<UTF8> key);
  // The signatures of FindMastheadForSiteURL's copy of the governing masthead, which the answer
  // keeps; NoMastheadMatchesURL when none governs the site.
  std::shared_ptr<const SignatureVerificationState> FindSiteMasthead(UText<UTF8> siteURL) override;
  RevocationStore& Revocations() override { return revocations_; }

  explicit MastheadRegistry(RevocationStore& revocations) : revocations_(revocations) {}
  MastheadRegistry(const MastheadRegistry&) = delete;
  MastheadRegistry& operator=(const MastheadRegistry&) = delete;

 private:
  void AddLocked(const MastheadRecord& record);

  RevocationStore& revocations_;
  std::mutex lock_;
  std::vector<MastheadRecord> records_;
};

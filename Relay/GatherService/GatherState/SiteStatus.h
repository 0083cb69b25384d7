#pragma once
#include <cstdint>
#include <set>

#include "Relay/GatherService/GatherState/ExpectedSiteVersion.h"
#include "Relay/GatherService/GatherState/GatherRequest.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"

// The answer of the gather state's status query for a site: code 2 "Gather in progress.", 4
// "Site available." (Time is the completion), 18 the failure's message, 16 no such site.
struct SiteGatherStatus {
  CopiedUString<UTF8> Message;
  std::uint32_t Code = 0;
  // The site's committed version.
  std::uint32_t Version = 0;
  std::int64_t Time = 0;
};

// What the gather state keeps of one site: its gathers asked for and not finished, the outcome of
// the last, the version that is committed and served and where it lies, what the parent last said,
// and when the site was last asked for, completed and failed. The operations change it as one
// outcome does; "now" is CurrentTime. Threads: none of its own; the gather state's lock guards it.
struct SiteStatus {
  static constexpr std::uint32_t kGatherPending = 0;
  static constexpr std::uint32_t kGatherError = 1;
  static constexpr std::uint32_t kGatherComplete = 2;

  std::set<ExpectedSiteVersion> PendingVersions;
  std::uint32_t Status = kGatherPending;
  GatherRequest CurrentRequest;
  FileLocation CommittedLocation;
  std::uint32_t CommittedVersion = 0;
  std::uint32_t CommittedManyVersionCRC = 0;
  ManyVersion CommittedManyVersion;
  std::uint32_t ExpectedVersion = 0;
  std::uint32_t ExpectedManyVersionCRC = 0;
  Time ExpectedVersionCheckedTime = 0;
  Time ExpectedCRCCheckedTime = 0;
  bool ParentPollFailed = false;
  Time CompletedTime = 0;
  Time LastRequestedTime = 0;
  Time FailedTime = 0;
  CopiedUString<UTF8> Message;

  // GatherPending while a version is pending, else the stored status.
  std::uint32_t CurrentStatus() const noexcept;
  bool HasRequest(const ExpectedSiteVersion& expected) const { return PendingVersions.contains(expected); }
  // Nothing pending and not GatherPending.
  bool IsIdle() const noexcept;
  // Adds the request's version, GatherPending, and keeps a copy of the request.
  void QueueRequest(const GatherRequest& request);
  // Removes the version, then SetCommitted.
  void CommitGather(const ExpectedSiteVersion& expected, std::uint32_t version,
                    const ManyVersion& manyVersion, const FileLocation& location);
  // The committed fields and the expected ones from them, CompletedTime now, GatherComplete.
  void SetCommitted(std::uint32_t version, const ManyVersion& manyVersion,
                    const FileLocation& location);
  // Removes the version; GatherComplete, CompletedTime now.
  void MarkGathered(const ExpectedSiteVersion& expected);
  // Removes the version; the message, GatherError, FailedTime now.
  void MarkFailed(UText<UTF8> message, const ExpectedSiteVersion& expected);
  void SetExpectedVersion(std::uint32_t version);
  void SetExpectedManyVersionCRC(std::uint32_t crc);
  // The status answer of the record (codes 2, 4, 18).
  SiteGatherStatus Report() const;
};

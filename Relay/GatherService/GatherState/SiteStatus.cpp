/*
 * Moves one site's record through its gathers: a request adds a version to the pending set, and a
 * commit, a confirmation or a failure takes it out and stores the outcome. The stored status holds
 * the last outcome, but the set overrides it while any version waits. The status answer is built
 * from both.
 */
#include "Relay/GatherService/GatherState/SiteStatus.h"

#include "Shared/Portable/Vantreel/Time/Clocks.h"

// With versions A and B pending, a failure of A stores GatherError, but this still answers pending
// until B is finished too.
std::uint32_t SiteStatus::CurrentStatus() const noexcept {
  return PendingVersions.empty() ? Status : kGatherPending;
}

// The second test matters for a new record, which has an empty set but GatherPending as its stored
// status.
bool SiteStatus::IsIdle() const noexcept {
  return PendingVersions.empty() && Status != kGatherPending;
}

void SiteStatus::QueueRequest(const GatherRequest& request) {
  PendingVersions.insert(request.Expected);
  Status = kGatherPending;
  CurrentRequest = request;
}

void SiteStatus::CommitGather(const ExpectedSiteVersion& expected, std::uint32_t version,
                              const ManyVersion& manyVersion, const FileLocation& location) {
  PendingVersions.erase(expected);
  SetCommitted(version, manyVersion, location);
}

// Leaves the pending set and the two check times as they are; a caller that finishes a request
// must remove its version itself, as CommitGather does.
void SiteStatus::SetCommitted(std::uint32_t version, const ManyVersion& manyVersion,
                              const FileLocation& location) {
  CommittedLocation = location;
  CommittedVersion = version;
  CommittedManyVersion = manyVersion;
  CommittedManyVersionCRC = ManyVersionCRC(manyVersion);
  ExpectedVersion = version;
  ExpectedManyVersionCRC = CommittedManyVersionCRC;
  CompletedTime = CurrentTime();
  Status = kGatherComplete;
}

void SiteStatus::MarkGathered(const ExpectedSiteVersion& expected) {
  PendingVersions.erase(expected);
  Status = kGatherComplete;
  CompletedTime = CurrentTime();
}

// The committed fields stay untouched, so the version held before the failure remains on record.
void SiteStatus::MarkFailed(UText<UTF8> message, const ExpectedSiteVersion& expected) {
  PendingVersions.erase(expected);
  Message = CopiedUString<UTF8>(message);
  Status = kGatherError;
  FailedTime = CurrentTime();
}

void SiteStatus::SetExpectedVersion(std::uint32_t version) {
  ExpectedVersion = version;
  ExpectedVersionCheckedTime = CurrentTime();
}

void SiteStatus::SetExpectedManyVersionCRC(std::uint32_t crc) {
  ExpectedManyVersionCRC = crc;
  ExpectedCRCCheckedTime = CurrentTime();
}

SiteGatherStatus SiteStatus::Report() const {
  SiteGatherStatus report;
  report.Version = CommittedVersion;
  report.Time = CurrentTime();
  switch (CurrentStatus()) {
    case kGatherPending:
      report.Code = 2;
      report.Message = CopiedUString<UTF8>("Gather in progress.");
      break;
    case kGatherComplete:
      report.Code = 4;
      report.Message = CopiedUString<UTF8>("Site available.");
      // Only a complete site reports a stored time; the other codes carry the time of the
      // question.
      report.Time = CompletedTime;
      break;
    case kGatherError:
      report.Code = 18;
      report.Message = Message;
      break;
    default:
      report.Code = 18;
      report.Message = CopiedUString<UTF8>("Unknown error.");
      break;
  }
  return report;
}

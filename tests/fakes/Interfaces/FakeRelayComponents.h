/*
 * Puts seven component interfaces into one object, so a test can hand the same fake to code that
 * wants any of them. A call to an interface method passes its arguments to the matching
 * std::function and returns what that gives, or a fixed default when the function is empty. The
 * masthead methods read plain fields instead. There is no lock here, so the fields and functions
 * have to stay unchanged while other threads call in.
 */
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Relay/Interfaces/ActionSiteMasthead.h"
#include "Relay/Interfaces/ClientCertificateIdentity.h"
#include "Relay/Interfaces/DownloadPings.h"
#include "Relay/Interfaces/FastQuerySink.h"
#include "Relay/Interfaces/GatherSiteVersions.h"
#include "Relay/Interfaces/MailboxVersions.h"
#include "Relay/Interfaces/OperatorRequestCheck.h"
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"

// The components that the registration plug-ins and the processing of the parent's news call,
// each operation answered by the test's function of the same role. An empty function answers
// nothing: no sites, false, a zero version, no certificate, no operator. The masthead's values are
// plain fields. Set everything before the code under test runs; the functions may then be called
// from any thread.
struct FakeRelayComponents : ActionSiteMasthead,
                             GatherSiteVersions,
                             MailboxVersions,
                             DownloadPings,
                             FastQuerySink,
                             ClientCertificateIdentity,
                             OperatorRequestCheck {
  // The masthead's values, read without a lock by the getters below.
  std::string gatherURL;
  std::uint32_t serialNumber = 0;
  std::string minimumRelayLevel;
  bool useCurrentClientCertificate = true;
  // Each function is tested before it is called, because calling an empty std::function raises
  // std::bad_function_call. A new operation needs the same test and a default.
  std::function<ExpectedSiteVersionMap()> expectedSiteVersions;
  std::function<bool(std::uint32_t version, bool isCRC)> newActionSiteVersion;
  std::function<bool(std::uint32_t version, std::uint32_t urlHash, bool isCRC)>
      newSiteVersionByURLHash;
  std::function<ManyVersion(std::uint64_t computerID)> mailboxVersion;
  std::function<void(const std::vector<MailboxVersionItem>& versions)> mailboxNotification;
  std::function<bool(std::uint32_t actionID)> actionDownloadPing;
  std::function<bool(std::uint32_t digestCRC)> dynamicDownloadPing;
  std::function<bool(const FastQuery& query)> queryAdd;
  // The connection is handed on by reference, so the function works on the caller's own socket
  // object.
  std::function<std::optional<std::uint64_t>(AcceptedSocket& connection)> certificateComputerID;
  std::function<bool(const HTTPRequestParameters& request)> isOperatorRequest;

  // Does nothing, so a reload by the code under test leaves the fields as the test set them.
  void Load() override {}
  CopiedUString<UTF8> GetGatherURL() override { return CopiedUString<UTF8>(gatherURL); }
  std::uint32_t SerialNumber() override { return serialNumber; }
  CopiedUString<UTF8> MinimumSupportedRelayLevel() override {
    return CopiedUString<UTF8>(minimumRelayLevel);
  }
  bool UseCurrentClientCertificate() override { return useCurrentClientCertificate; }
  ExpectedSiteVersionMap GetExpectedSiteVersions() override {
    // An unset function gives an empty map, which reads as a component that expects no sites.
    return expectedSiteVersions ? expectedSiteVersions() : ExpectedSiteVersionMap();
  }
  bool NewActionSiteVersion(std::uint32_t version, bool isCRC) override {
    // The && does both jobs: an empty function stops it at false, and a set one decides the
    // result. The other operations that return bool work the same way.
    return newActionSiteVersion && newActionSiteVersion(version, isCRC);
  }
  bool NewSiteVersionByURLHash(std::uint32_t version, std::uint32_t urlHash, bool isCRC) override {
    return newSiteVersionByURLHash && newSiteVersionByURLHash(version, urlHash, isCRC);
  }
  ManyVersion MailboxVersion(std::uint64_t computerID) override {
    return mailboxVersion ? mailboxVersion(computerID) : ManyVersion();
  }
  void HandleMailboxNotification(const std::vector<MailboxVersionItem>& versions) override {
    // There is no result to fall back on, so without a function the notification is dropped.
    if (mailboxNotification) {
      mailboxNotification(versions);
    }
  }
  bool HandleActionDownloadPing(std::uint32_t actionID) override {
    return actionDownloadPing && actionDownloadPing(actionID);
  }
  bool HandleDynamicDownloadPing(std::uint32_t digestCRC) override {
    return dynamicDownloadPing && dynamicDownloadPing(digestCRC);
  }
  bool Add(const FastQuery& query) override { return queryAdd && queryAdd(query); }
  std::optional<std::uint64_t> CertificateComputerID(AcceptedSocket& connection) override {
    // An empty optional says that the connection has no computer ID from a certificate, which
    // differs from an ID of 0.
    return certificateComputerID ? certificateComputerID(connection) : std::nullopt;
  }
  bool IsOperatorRequest(const HTTPRequestParameters& request) override {
    return isOperatorRequest && isOperatorRequest(request);
  }
};

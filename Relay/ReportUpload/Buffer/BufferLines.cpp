/*
 * Turns the outcome of a claim on the buffer's room into one line of text and hands it to the
 * HoldLog that the reporting methods share. An ordinary refusal is tested for size first, because
 * a request that does not fit beside what is already written has that cause whoever holds the
 * rest; only then is the asker's own network or the other holders named. Refusals over reports the
 * parent refuses take a separate path, where an enum picks the cause. Both refusal methods build
 * strings, which can raise, so they catch and lose the line.
 */
#include "Relay/ReportUpload/Buffer/BufferLines.h"

#include <string>

#include "Shared/Portable/Vantreel/Holds/HoldLedger.h"

void BufferLines::TakenBack(const ClientAddressKey& victim, const ClientAddressKey& asker,
                            std::uint64_t units, std::string_view unit) noexcept {
  said_.TakenBack(victim, asker, "a request", units, unit);
}

bool BufferLines::IsTooLarge(const Refusal& refusal) noexcept {
  // Reaching a limit exactly still fits: with maxCount 100, 99 files written and 1 asked pass,
  // while 100 written and 1 asked do not. Passing either limit is enough.
  return refusal.writtenFiles + refusal.askedFiles > refusal.maxCount ||
         refusal.writtenBytes + refusal.declaredBytes > refusal.maxBytes;
}

void BufferLines::Refused(const ClientAddressKey& asker, const Refusal& refusal) noexcept {
  try {
    if (IsTooLarge(refusal)) {
      // Returning here keeps the cause from being said twice, and from falling through to the
      // causes below, which would be untrue.
      if (refusal.sizeSaidByCaller) {
        return;
      }
      said_.Refused(asker, "it declares " + std::to_string(refusal.declaredBytes) +
                               " bytes, and the buffer holds " +
                               std::to_string(refusal.writtenBytes) + " of its " +
                               std::to_string(refusal.maxBytes) + " bytes and " +
                               std::to_string(refusal.writtenFiles) + " of its " +
                               std::to_string(refusal.maxCount) +
                               " files written (\"Overloaded buffer directory\")");
      return;
    }
    if (refusal.ownNetworkAlone) {
      said_.Refused(asker,
                    "no room for it beside what its own network holds: bodies under way and "
                    "reports waiting for the parent (\"Overloaded buffer directory\")");
      return;
    }
    said_.Refused(asker,
                  "no room for it beside what the buffer holds, and no network that would still "
                  "hold more of its files or bytes than its own has any to give back "
                  "(\"Overloaded buffer directory\")");
  } catch (const std::exception&) {
    // The line is lost; the refusal stands.
  }
}

void BufferLines::RefusedPoster(const ClientAddressKey& asker,
                                const PosterRefusal& refusal) noexcept {
  try {
    const std::string most = std::to_string(refusal.mostFiles) + " files, " +
                             std::to_string(refusal.mostBytes) + " bytes";
    std::string cause;
    // The cases have no default: a cause added to the enum without one would leave this part of
    // the line empty.
    switch (refusal.cause) {
      case PosterRefusal::kLeftOut:
        cause = "reports are left out at the bound of what Debug/ holds (half the buffer's "
                "limits), and the networks holding most of them are refused first (the most one "
                "holds: " +
                most + ")";
        break;
      case PosterRefusal::kAtTheBound:
        // Whole-number halves: a maxCount of 101 is said as 50 files.
        cause = "they reach the bound of what Debug/ holds (half the buffer's limits: " +
                std::to_string(refusal.maxCount / 2) + " files, " +
                std::to_string(refusal.maxBytes / 2) + " bytes)";
        break;
      case PosterRefusal::kAtTheReserve:
        // The figures come from the ledger but the word "eighth" is fixed text, so a changed share
        // there needs new wording here.
        cause = "the buffer's last eighth (" +
                std::to_string(HoldLedger::Reserve(refusal.maxCount)) + " files, " +
                std::to_string(HoldLedger::Reserve(refusal.maxBytes)) +
                " bytes) stays open to networks holding less of them (the most one holds: " +
                most + ")";
        break;
    }
    said_.Refused(asker, "its network holds " + std::to_string(refusal.refusedFiles) +
                             " files and " + std::to_string(refusal.refusedBytes) +
                             " bytes of reports the parent refuses, set aside in Debug/ or kept "
                             "in the buffer, and " +
                             cause + " (\"Overloaded buffer directory\")");
  } catch (const std::exception&) {
    // The line is lost; the refusal stands.
  }
}

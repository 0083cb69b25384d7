#include "Relay/ReportUpload/Buffer/BufferLines.h"

#include <string>

void BufferLines::TakenBack(const ClientAddressKey& victim, const ClientAddressKey& asker,
                            std::uint64_t units, std::string_view unit) noexcept {
  said_.TakenBack(victim, asker, "a request", units, unit);
}

bool BufferLines::IsTooLarge(const Refusal& refusal) noexcept {
  return refusal.writtenFiles + refusal.askedFiles > refusal.maxCount ||
         refusal.writtenBytes + refusal.declaredBytes > refusal.maxBytes;
}

void BufferLines::Refused(const ClientAddressKey& asker, const Refusal& refusal) noexcept {
  try {
    if (IsTooLarge(refusal)) {
      said_.Refused(asker, "it declares " + std::to_string(refusal.declaredBytes) +
                               " bytes, and the buffer holds " +
                               std::to_string(refusal.writtenBytes) + " of its " +
                               std::to_string(refusal.maxBytes) + " bytes and " +
                               std::to_string(refusal.writtenFiles) + " of its " +
                               std::to_string(refusal.maxCount) +
                               " files written (\"Overloaded buffer directory\")");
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

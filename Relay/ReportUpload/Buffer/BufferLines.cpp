#include "Relay/ReportUpload/Buffer/BufferLines.h"

void BufferLines::TakenBack(const ClientAddressKey& victim, const ClientAddressKey& asker,
                            std::uint64_t units, std::string_view unit) noexcept {
  said_.TakenBack(victim, asker, "a request", units, unit);
}

void BufferLines::Refused(const ClientAddressKey& asker) noexcept {
  said_.Refused(asker,
                "no room for it beside what the buffer holds, and no network that would still "
                "hold more of its files or bytes than its own has any to give back "
                "(\"Overloaded buffer directory\")");
}

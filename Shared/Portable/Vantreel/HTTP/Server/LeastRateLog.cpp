#include "Shared/Portable/Vantreel/HTTP/Server/LeastRateLog.h"

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"

void LeastRateLog::NoteAnswerCut(const IPAddress& peer, const LeastRateWindow& window,
                                 std::uint64_t moved, std::uint64_t taken) noexcept {
  if (!said_.First(ClientAddressKey::Of(peer))) {
    return;
  }
  if (IsLogEnabled(kCriticalChannel)) {
    LogMessage(kCriticalChannel) << "Cut off the answer to " << IPAddress::Format(peer).Text()
                                 << ": it took " << moved << " bytes in "
                                 << window.Window() / 1'000'000
                                 << " s, less than the least rate of " << window.BytesPerSecond()
                                 << " bytes per second (" << taken
                                 << " bytes of the answer in all)";
  }
}

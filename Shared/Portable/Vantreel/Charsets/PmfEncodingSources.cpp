/*
 * Keeps one process-wide function pointer per source and forwards each read to it.
 */
#include "Shared/Portable/Vantreel/Charsets/PmfEncodingSources.h"

#include <atomic>

#include "Shared/Portable/Vantreel/Charsets/Errors.h"

namespace {

std::atomic<PmfEncodingSources::MastheadCharsetReader> installedMastheadReader{nullptr};
std::atomic<PmfEncodingSources::EncodingSettingReader> installedSettingReader{nullptr};

}  // namespace

PmfEncodingSources::MastheadCharsetReader PmfEncodingSources::InstallMastheadCharsetReader(
    MastheadCharsetReader reader) {
  // The exchange hands back the former reader in the same step, so a caller can restore it later.
  // Release order makes what the installer wrote beforehand visible to a thread that loads the
  // pointer with acquire.
  return installedMastheadReader.exchange(reader, std::memory_order_acq_rel);
}

PmfEncodingSources::EncodingSettingReader PmfEncodingSources::InstallEncodingSettingReader(
    EncodingSettingReader reader) {
  return installedSettingReader.exchange(reader, std::memory_order_acq_rel);
}

std::string PmfEncodingSources::ReadMastheadCharset() {
  const MastheadCharsetReader reader = installedMastheadReader.load(std::memory_order_acquire);
  if (reader == nullptr) {
    throw MastheadCharsetUnavailable();
  }
  return reader();
}

std::string PmfEncodingSources::ReadEncodingSetting(UText<UTF8> module, UText<UTF8> defaultValue) {
  // Loaded once, so the null test and the call use the same pointer even if another reader is
  // installed in between.
  const EncodingSettingReader reader = installedSettingReader.load(std::memory_order_acquire);
  return reader != nullptr ? reader(module, defaultValue) : std::string(defaultValue.View());
}

#pragma once
#include <string>

#include "Shared/Portable/Vantreel/Text/UText.h"

// Where the content-file character set is read from at start-up: the local client's masthead and
// the client settings. Both readers are installed by the start-up code of the components that own
// those files (the masthead and the settings), which sit above this folder; tests install fakes.
// Until installed, the masthead reader throws MastheadCharsetUnavailable and the setting reader
// answers its default. Threads: installing is a start-up action (and a test's); installed
// functions must be thread-safe and stay valid while installed.
class PmfEncodingSources {
 public:
  // The value of the header "x-vyd-pmf-charset" of the local client's action-site masthead, read
  // with its signature ignored; may throw, or answer empty, when anything is missing.
  using MastheadCharsetReader = std::string (*)();
  // The client setting "IANAName" (store 2, application "VYDClient") of `module`, or
  // `defaultValue` when the setting is absent.
  using EncodingSettingReader = std::string (*)(UText<UTF8> module, UText<UTF8> defaultValue);

  // A null function brings back the default. Each answers the reader installed before.
  static MastheadCharsetReader InstallMastheadCharsetReader(MastheadCharsetReader reader);
  static EncodingSettingReader InstallEncodingSettingReader(EncodingSettingReader reader);

  static std::string ReadMastheadCharset();
  static std::string ReadEncodingSetting(UText<UTF8> module, UText<UTF8> defaultValue);
};

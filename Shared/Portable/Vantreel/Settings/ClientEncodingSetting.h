#pragma once
#include <string>

#include "Shared/Portable/Vantreel/Text/UText.h"

// The client setting from which the content-file character set is read at start-up: "IANAName" of
// application "VYDClient" and the given module (store kind 2, a ConfigurationString), or the
// default when it is absent.
std::string ReadClientEncodingSetting(UText<UTF8> module, UText<UTF8> defaultValue);
// Makes the character-set start-up (Charsets/PmfEncodingSources.h) read that setting. A start-up
// action, before the character set is decided.
void InstallClientEncodingSettingReader();

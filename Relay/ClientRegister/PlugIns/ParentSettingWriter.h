#pragma once
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// What writes the settings of a parent switch (SwitchParentRelay) in place of the client settings
// themselves. The relay gives none; tests fail chosen writes through it.
// Ownership: borrowed; it outlives the plug-ins given it. Threads: the request threads that switch
// the parent, any number at once.
class ParentSettingWriter {
 public:
  virtual ~ParentSettingWriter() = default;
  // Writes one setting as WriteConfigurationString would; false when it was not written.
  virtual bool Write(SettingStoreKind kind, UText<UTF8> application, UText<UTF8> module,
                     UText<UTF8> variable, UText<UTF8> text) = 0;
};

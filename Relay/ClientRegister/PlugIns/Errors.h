#pragma once
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/ExceptionPL.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"

// Failures of the registration plug-ins. They also pass on the failures of what they use: the
// requester's (curl::Error), the number and URL parsers of Values/ and HTTP/, and CGIParameterMgr's.

// A parent setting could not be written while the relay switched its parent; the settings written
// before it were put back. Message "Unable to write the setting " + the setting's name.
class ParentSettingWriteFailed : public NonDumpableExceptionPL {
 public:
  explicit ParentSettingWriteFailed(UText<UTF8> name)
      : NonDumpableExceptionPL(
            ConcatenateText(UText<UTF8>("Unable to write the setting "), name).Text()) {}
};

// The parent that the relay's own client names has no scheme or no host, so no parent URL can be
// made of it. Message "Unusable parent relay URL" (the text is left out: it may hold credentials).
class UnusableParentURL : public NonDumpableExceptionPL {
 public:
  UnusableParentURL() : NonDumpableExceptionPL(UText<UTF8>("Unusable parent relay URL")) {}
};

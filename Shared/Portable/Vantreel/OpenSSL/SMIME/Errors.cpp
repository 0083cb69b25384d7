#include "Shared/Portable/Vantreel/OpenSSL/SMIME/Errors.h"

#include "Shared/Portable/Vantreel/Text/FormatText.h"

NoAuthorizedDigestAlgorithm::NoAuthorizedDigestAlgorithm(UText<UTF8> digestName)
    : NonDumpableExceptionPL(
          FormatText("Digest Algorithm \"{name}\" not allowed or invalid", digestName)) {}

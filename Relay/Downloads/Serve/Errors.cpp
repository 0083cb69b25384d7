/*
 * Gives the failure its fixed message, without details of the target.
 */
#include "Relay/Downloads/Serve/Errors.h"

UnverifiableDownloadRequestTarget::UnverifiableDownloadRequestTarget()
    : NonDumpableExceptionPL(UText<UTF8>("A dynamic download needs a sha1 or sha256 digest")) {}

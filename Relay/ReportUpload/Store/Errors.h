#pragma once
#include "Shared/Portable/Vantreel/Text/DebuggableException.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of the report store. Reading archives also raises the byte pipeline's NoMoreData and
// FormatError, and the file errors.

// A ".pvk" file of the report key directory is not a regular file owned by the relay's account
// with no group or other permission bits; it is not read.
class ReportKeyFileNotPrivate : public NonDumpableDebuggableException {
 public:
  UText<UTF8> Message() const override {
    return "Report key file must be owned by the relay's account and not accessible to others "
           "(mode 0600)";
  }
};

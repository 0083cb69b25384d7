#pragma once
#include "Shared/Portable/Vantreel/Text/DebuggableException.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of the settings layer. Reading a setting never raises: an absent or malformed setting
// keeps its default. Unprotecting a protected value that cannot be unprotected raises the platform
// layer's Windows::Error (EBADMSG, 74).

// ConfigurationNumber::Write could not store the number (its message is the class name).
class ConfigurationNumberWriteError : public DebuggableException {};
// ConfigurationString::Write could not store the text (its message is the class name).
class ConfigurationStringWriteError : public DebuggableException {};
// A storage path that the relay needs is empty or absent; the message names it, as "Dazovevari
// Ruruvo/StoragePath regkey missing". An expected failure of the machine's configuration.
class MissingRegistrySetting : public NonDumpableExceptionPL {
 public:
  using NonDumpableExceptionPL::NonDumpableExceptionPL;
};
// A name=value item of a settings list has no "=" (its message is the class name).
class NextKeyOrValueException : public DebuggableException {};

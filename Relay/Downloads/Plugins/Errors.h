#pragma once
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of the external download programs and their database.

// The plug-in database "DownloadPlugins.db" holds another version than 1 ("Invalid download plugin
// SQLite database version"), or a plug-in program refused before its start (the refusal's text).
class DownloadPluginException : public NonDumpableExceptionPL {
 public:
  using NonDumpableExceptionPL::NonDumpableExceptionPL;
};
// A registered plug-in program that may not run (CheckedPluginProgram::Check): the message is the
// reason, as "folder /opt/p is writable by group or others".
class PluginProgramRefused : public NonDumpableExceptionPL {
 public:
  using NonDumpableExceptionPL::NonDumpableExceptionPL;
};

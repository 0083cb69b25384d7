/*
 * Gates a fixed log line on saidFor_: a value gets the line through only when First accepts it,
 * and Forget clears what was remembered.
 */
#include "Shared/Portable/Vantreel/HTTP/ParentSettingLine.h"

#include "Shared/Portable/Vantreel/Logging/LogMessage.h"

ParentSettingLine::ParentSettingLine(UText<UTF8> channel, UText<UTF8> line)
    : channel_(channel.StdString()), line_(line.StdString()) {}

void ParentSettingLine::SayFor(UText<UTF8> value) {
  if (saidFor_.First(value.StdString())) {
    LogLine(UText<UTF8>(channel_), UText<UTF8>(line_));
  }
}

void ParentSettingLine::Forget() { saidFor_.ForgetAll(); }

/*
 * A function-local static gives one sink, constructed thread-safely on first call.
 */
#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"

IgnoreDataReceiver& IgnoreDataReceiver::Instance() {
  static IgnoreDataReceiver instance;
  return instance;
}

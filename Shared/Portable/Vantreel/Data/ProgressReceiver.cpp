/*
 * The function-local static lets concurrent first calls construct just one instance.
 */
#include "Shared/Portable/Vantreel/Data/ProgressReceiver.h"

ProgressReceiver& ProgressReceiver::Instance() {
  static ProgressReceiver instance;
  return instance;
}

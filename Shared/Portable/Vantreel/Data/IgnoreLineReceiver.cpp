/*
 * Builds the shared line sink inside its accessor, so static initialisation order cannot matter.
 */
#include "Shared/Portable/Vantreel/Data/IgnoreLineReceiver.h"

IgnoreLineReceiver& IgnoreLineReceiver::Instance() {
  static IgnoreLineReceiver instance;
  return instance;
}

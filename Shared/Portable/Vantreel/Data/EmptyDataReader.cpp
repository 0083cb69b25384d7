/*
 * Provides the shared reader without data.
 */
#include "Shared/Portable/Vantreel/Data/EmptyDataReader.h"

EmptyDataReader& EmptyDataReader::Instance() {
  // The language runs this initialization once, even when threads race to it.
  static EmptyDataReader instance;
  return instance;
}

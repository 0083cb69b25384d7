/*
 * Copies what each read added, measured by how far the position moved.
 */
#include "Relay/ReportUpload/Intake/CarbonCopyingReader.h"

void CarbonCopyingReader::ReadSome(MutableByteRange& range) {
  const char* const start = range.position;
  inner_.ReadSome(range);
  if (range.position > start) {
    copy_.Write(start, range.position);
  }
}

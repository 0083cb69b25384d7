/*
 * Guards a set of report paths with one lock, letting requests mark files and the forwarder ask
 * about them.
 */
#include "Relay/ReportUpload/Buffer/HeldReports.h"

void HeldReports::Hold(const FileLocation& report) {
  files_.Lock()->insert(report.Text().StdString());
}

void HeldReports::Release(const FileLocation& report) noexcept {
  const auto files = files_.Lock();
  const auto held = files->find(report.Text().View());
  // Releasing a path that is not held changes nothing.
  if (held != files->end()) {
    files->erase(held);
  }
}

bool HeldReports::IsHeld(const FileLocation& report) const {
  const auto files = files_.Lock();
  return files->find(report.Text().View()) != files->end();
}

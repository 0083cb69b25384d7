#pragma once
#include <string>
#include <vector>

#include "tests/fakes/Relay/ForwarderTestSupport.h"

// The reports in a batch as the parent gets it without encryption: a stored container of a result
// archive whose sections are compressed containers of result archives, one section per report.
inline std::vector<std::string> ReportsInBatch(const std::string& batch) {
  std::vector<std::string> reports;
  for (const std::string& container : Sections(ContainerContent(batch))) {
    for (const std::string& report : Sections(ContainerContent(container))) {
      reports.push_back(report);
    }
  }
  return reports;
}

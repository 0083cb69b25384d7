/*
 * Tests a download's URL against a list of patterns read from a text file. Load compiles and
 * appends one expression per line, and Matches tries them in that order until one fits. Both turn
 * a single failure, a bad line or an unmatchable URL, into a log entry and carry on.
 */
#include "Relay/Downloads/Manager/DownloadWhitelist.h"

#include <exception>
#include <string>

#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileAttributes.h"
#include "Shared/Portable/Vantreel/Files/FileLineReader.h"
#include "Shared/Portable/Vantreel/Text/CharacterSetResult.h"
#include "Shared/Portable/Vantreel/Text/DebuggableException.h"
#include "Shared/Portable/Vantreel/Text/Transcoding.h"

namespace {

std::string MessageOf(const std::exception& error) {
  if (const auto* debuggable = dynamic_cast<const DebuggableException*>(&error)) {
    return debuggable->Message().StdString();
  }
  return error.what();
}

void Log(UText<UTF8> channel, const std::string& line) {
  if (FoundationLog::IsEnabled(channel)) {
    FoundationLog::Write(channel, UText<UTF8>(line));
  }
}

}  // namespace

void DownloadWhitelist::Load(const FileLocation& location) {
  if (FileAttributes::Read(location) == FileAttributes::kMissing) {
    return;
  }
  std::size_t lineNumber = 1;
  for (FileLineReader reader(location, characterSets_.DefaultNameData()); reader.HasLine();
       reader.Advance(), ++lineNumber) {
    const UText<UTF8> line = reader.Line();
    try {
      expressions_.emplace_back(line, CharsetRegex::kPerlMatch, characterSets_.PmfNameData());
    } catch (const std::exception&) {
      Log(kCriticalChannel, "Discarding bad regex in DownloadWhitelist (line " +
                                std::to_string(lineNumber) + "): " + line.StdString());
    }
  }
}

bool DownloadWhitelist::Matches(UText<UTF8> url) noexcept {
  try {
    // The content-file character set may be UTF-8 itself, which would take malformed bytes as
    // they stand.
    const CharacterSetResult checked = CheckUTF8(url);
    if (!checked.Succeeded()) {
      // Thrown only to reach the handler below, so malformed UTF-8 is logged like a failed match
      // and gives false.
      throw checked;
    }
    for (CharsetRegex& expression : expressions_) {
      if (expression.Matches(url)) {
        return true;
      }
    }
  } catch (const std::exception& error) {
    // Building the message can itself raise, and an exception leaving this noexcept function would
    // end the process.
    try {
      Log(kDebugChannel,
          "DownloadWhitelist: cannot match URL " + url.StdString() + ": " + MessageOf(error));
    } catch (...) {
    }
  }
  return false;
}

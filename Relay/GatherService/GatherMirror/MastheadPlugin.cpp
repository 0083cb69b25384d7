#include "Relay/GatherService/GatherMirror/MastheadPlugin.h"

#include <algorithm>
#include <array>

#include "Relay/GatherService/GatherState/GatherState.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPReasonPhrase.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugInInterface.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

constexpr std::size_t kChunkBytes = 4096;

// Opens the file at the location; false when nothing is there (the file or its folder missing).
bool OpenIfPresent(WindowsPlatform::FileReadingPath& path, const FileLocation& location) {
  if (location.IsEmpty()) {
    return false;
  }
  try {
    path.Open(location, true);
    return true;
  } catch (const FileNotFoundError&) {
    return false;
  } catch (const DirectoryNotFoundError&) {
    return false;
  }
}

// 200, "Content-Length" of the open file's size, then (unless only the head is asked for) exactly
// that many bytes of it. A file that has shrunk under the answer raises the reader's NoMoreData,
// which ends the connection.
void SendOpenFile(WindowsPlatform::FileReadingPath& path, HTTPResponseReceiver& response,
                  bool withBody) {
  const std::uint64_t size = path.OpenedSize();
  response.Status(200, HTTPReasonPhrase(200));
  DataReceiver& length = response.Header("Content-Length");
  const auto sizeText = FormatDecimal(size);
  length.Begin();
  length.Write(sizeText.Text().begin(), sizeText.Text().end());
  length.End();
  response.EndHeader();
  // Body ends the head; without the body nothing is written into it.
  DataReceiver& body = response.Body();
  if (!withBody) {
    response.End();
    return;
  }
  body.Begin();
  FileReader reader(path, 0, size);
  std::array<char, kChunkBytes> buffer;
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunkBytes));
    reader.ReadExactly(buffer.data(), buffer.data() + piece);
    body.Write(buffer.data(), buffer.data() + piece);
    left -= piece;
  }
  body.End();
  response.End();
}

}  // namespace

MastheadPlugin::MastheadPlugin(GatherState& gatherState, UText<UTF8> actionSiteGatherURL,
                               std::function<FileLocation()> agentMasthead,
                               std::function<void()> onOpened)
    : HTTPPlugIn("masthead", true),
      gatherState_(gatherState),
      gatherURL_(actionSiteGatherURL),
      agentMasthead_(std::move(agentMasthead)),
      onOpened_(std::move(onOpened)) {
  AddPath("masthead/masthead.apmm");
  // Any failure is the relay's own: a critical line, and its description to the client.
  answerFailures_.RegisterDescribed<std::exception>(FailureClass::kInternal);
}

void MastheadPlugin::HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) {
  const bool withBody = interface->RequestParameters().Method() != kHeadMethod;
  RunStoppableExchange(*interface, "MastheadPlugin Error: ", answerFailures_, [&] {
    if (!IsOneOfItsPaths(interface->RequestParameters())) {
      SendHTTPResponse(interface->ResponseReceiver(), MakeErrorPageResponse(404), withBody);
      return;
    }
    WindowsPlatform::FileReadingPath path;
    // A site the gather state does not have gathered (the action site before its first gather,
    // or no gather URL at all) goes straight to the agent's copy.
    const bool mirrored =
        gatherState_.IsSiteGathered(gatherURL_.Text()) &&
        OpenIfPresent(path, gatherState_.GetSiteFolder(gatherURL_.Text())
                                .Child(FileName("ActionSite.apmm")));
    if (!mirrored && !OpenIfPresent(path, agentMasthead_())) {
      SendHTTPResponse(interface->ResponseReceiver(),
                       MakeTextResponse(404, "Masthead file not found"), withBody);
      return;
    }
    if (onOpened_) {
      onOpened_();
    }
    SendOpenFile(path, interface->ResponseReceiver(), withBody);
  });
}

void MastheadPlugin::LogExchangeFailure(HTTPPlugInInterface&, UText<UTF8> component,
                                        const FailureAnswer& answer, UText<UTF8> description) {
  LogLine(answer.channel, ConcatenateText(component, description).Text());
}

void MastheadPlugin::SendFailureAnswer(HTTPPlugInInterface& interface,
                                       const FailureAnswer& answer) {
  if (!interface.ResponseStarted()) {
    HTTPResponse response = MakeTextResponse(answer.status, answer.text.Text());
    answer.AddHeadersTo(response);
    SendHTTPResponse(interface.ResponseReceiver(), response,
                     interface.RequestParameters().Method() != kHeadMethod);
  }
}

// The diagnostics page in a real browser: headless Chromium, driven over its DevTools pipe, logs in
// to the relay's server on loopback and works the page as a person would.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Relay/Diagnostics/DiagnosticsSessionStore.h"
#include "Relay/Diagnostics/RelayDiagnosticsPlugIn.h"
#include "Relay/Downloads/Settings/DownloadSettings.h"
#include "Relay/GatherService/Options/GatherOptionsManager.h"
#include "Relay/ReportUpload/Store/ReportSettings.h"
#include "Relay/SiteNames/URLToGatherIDMap.h"
#include "tests/fakes/Interfaces/FakeSiteIDLimit.h"
#include "Relay/ReportUpload/Buffer/BufferDirectoryUsage.h"
#include "Relay/ReportUpload/FastQuery/QueryStore.h"
#include "Relay/ReportUpload/Uploads/PostFileOptionsManager.h"
#include "Relay/ReportUpload/Buffer/QueryResultQueue.h"
#include "Shared/Portable/Vantreel/Data/Base64Filters.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/PlugInRegistry.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"
#include "Shared/Portable/Vantreel/JSON/JSONAccessors.h"
#include "Shared/Portable/Vantreel/JSON/JSONEscaper.h"
#include "Shared/Portable/Vantreel/JSON/JSONValue.h"
#include "Shared/Portable/Vantreel/JSON/ParseJSON.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/ProtectedSettingValues.h"
#include "Shared/Portable/Vantreel/Data/UStringBuilder.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerBodySizeLimit.h"

namespace {

// Starts the diagnostics plug-in on a server inside the test process, then checks what the browser
// renders, what its scripts see and what a button press does to the plug-in's own stores. Call
// writes a numbered command and reads messages until the reply with that number comes, queuing the
// events it meets on the way; WaitForEvent takes from that queue before it reads the pipe again.
// Page loads follow a fixed order: mark the old document, cause the load, then wait for a document
// without the mark. Screenshots are inflated and unfiltered here, so that size and colours can be
// checked from real pixels.
constexpr char kChromium[] = "/usr/bin/chromium";
// The limit for one wait on the reply pipe, not for a whole command: it starts afresh whenever
// bytes arrive.
constexpr int kReplyTimeoutMilliseconds = 60'000;

// Makes a JSON string literal, quotes included, of method names, session ids, URLs and scripts.
// Scripts hold quotes of their own, which unescaped would end the literal early and spoil the
// command.
std::string Quoted(const std::string& text) {
  UStringBuilder<UTF8> escaped;
  escaped.Begin(UTF8());
  EscapeJSONText(UText<UTF8>(text), escaped);
  escaped.End();
  return "\"" + escaped.Text().StdString() + "\"";
}

// Headless Chromium in a process group of its own with a fresh profile, spoken to over the
// DevTools pipe (commands on its descriptor 3, replies and events on its descriptor 4, each a JSON
// text ended by NUL). The group is killed and the browser reaped when the object goes.
class HeadlessChromium {
 public:
  HeadlessChromium() {
    // mkdtemp writes the directory's real name over the X's in place, so it needs a buffer it may
    // change.
    std::string profile = (std::filesystem::temp_directory_path() / "chromium-XXXXXX").string();
    if (::mkdtemp(profile.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    profile_ = profile;
    int commands[2];
    int replies[2];
    // Close-on-exec keeps these four descriptors out of the browser. It gets only the copies made
    // at 3 and 4, because a copy made by dup2 does not carry the flag.
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, commands[0], 3);
    posix_spawn_file_actions_adddup2(&actions, replies[1], 4);
    // The browser's own complaints (no system bus in a container) are not the test's output.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose number is the browser's own pid, which lets the destructor
    // reach its helper processes through the negated pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    const std::string userDataDir = "--user-data-dir=" + profile_;
    std::vector<std::string> arguments = {kChromium,
                                          "--headless",
                                          "--no-sandbox",
                                          "--disable-gpu",
                                          "--no-first-run",
                                          "--disable-background-networking",
                                          "--disable-component-update",
                                          "--disable-sync",
                                          userDataDir,
                                          "--remote-debugging-pipe"};
    std::vector<char*> argv;
    // argv borrows the strings' buffers, so the arguments vector must stay unchanged until
    // posix_spawn has returned.
    for (std::string& argument : arguments) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    // posix_spawn returns its error number instead of setting errno, so anything but 0 is a
    // failure.
    const int spawned =
        ::posix_spawn(&pid_, kChromium, &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(commands[0]);
    ::close(replies[1]);
    // Only the test's two ends stay open. If the write end of the replies were kept here too, read
    // would never report end of file after the browser has gone.
    commands_ = commands[1];
    replies_ = replies[0];
    if (spawned != 0) {
      pid_ = -1;
      throw std::runtime_error("posix_spawn of chromium failed");
    }
  }
  // The order matters: the group is killed and the browser reaped before the profile is deleted,
  // so that the browser is no longer writing files into the directory being removed.
  ~HeadlessChromium() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::close(commands_);
    ::close(replies_);
    // With an error code remove_all reports a file it cannot delete instead of throwing from the
    // destructor; what remains is simply left behind.
    std::error_code ignored;
    std::filesystem::remove_all(profile_, ignored);
  }
  // A copy would kill the same group and close the same descriptors a second time.
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  // Sends a command (params: a JSON object text) and answers its "result"; a reply with "error"
  // fails the test.
  SharingPtr<JSONValue> Call(const std::string& method, const std::string& params = "{}") {
    // Ids start at 1 and are not reused, so a reply can be matched to its command by id alone.
    const int id = ++lastID_;
    std::string message = "{\"id\":" + std::to_string(id) + ",\"method\":" + Quoted(method);
    // Until OpenPage has set the session, commands carry no sessionId and go to the browser itself
    // instead of a page.
    if (!session_.empty()) {
      message += ",\"sessionId\":" + Quoted(session_);
    }
    message += ",\"params\":" + params + "}";
    // The NUL ends the message for the browser. It is pushed as a character because appending the
    // literal "\0" would add nothing.
    message.push_back('\0');
    // A pipe may take only part of a long message, so the rest is sent from where the last write
    // stopped.
    for (std::size_t sent = 0; sent < message.size();) {
      const ssize_t count = ::write(commands_, message.data() + sent, message.size() - sent);
      if (count <= 0) {
        throw std::runtime_error("chromium closed its command pipe");
      }
      sent += static_cast<std::size_t>(count);
    }
    for (;;) {
      const SharingPtr<JSONValue> reply = ReadMessage();
      const JSONObject& object = GetJSONObject(reply);
      // Only replies carry an id. One with another id is dropped, while a message without an id is
      // an event and is kept for WaitForEvent.
      if (const SharingPtr<JSONValue>* replyID = object.Find("id")) {
        if (GetJSONInt64(*replyID) == id) {
          if (object.Find("error") != nullptr) {
            ADD_FAILURE() << method << " failed";
            // After an error the caller gets the whole reply, not a result, since there is none to
            // give.
            return reply;
          }
          return object.Member("result");
        }
        continue;
      }
      events_.push_back(reply);
    }
  }

  // Waits for an event of this page's session (taking the events seen so far first).
  void WaitForEvent(const std::string& method) {
    // Events that do not match are discarded for good. Waiting for one event therefore loses every
    // other event that came before it.
    for (;;) {
      SharingPtr<JSONValue> event;
      if (!events_.empty()) {
        event = events_.front();
        events_.pop_front();
      } else {
        event = ReadMessage();
      }
      const JSONObject& object = GetJSONObject(event);
      const SharingPtr<JSONValue>* name = object.Find("method");
      if (name != nullptr && GetJSONString(*name).Text().StdString() == method) {
        return;
      }
    }
  }

  // A new page, attached in flat mode; later commands go to it.
  void OpenPage() {
    // Both of these calls run before session_ is set, as creating and attaching to a target are
    // commands to the browser.
    const SharingPtr<JSONValue> created = Call("Target.createTarget", "{\"url\":\"about:blank\"}");
    const std::string target = GetJSONString(GetJSONObject(created).Member("targetId")).Text().StdString();
    const SharingPtr<JSONValue> attached = Call(
        "Target.attachToTarget", "{\"targetId\":" + Quoted(target) + ",\"flatten\":true}");
    session_ = GetJSONString(GetJSONObject(attached).Member("sessionId")).Text().StdString();
    // Without this the page sends no Page.loadEventFired, and WaitForNewDocument would wait until
    // it timed out.
    Call("Page.enable");
    Call("Runtime.enable");
  }

  void Navigate(const std::string& url) {
    // The mark must be set before the navigation starts, or it could land on the new document and
    // hide its arrival.
    MarkDocument();
    Call("Page.navigate", "{\"url\":" + Quoted(url) + "}");
    WaitForNewDocument();
  }

  // Marks the current document, so that WaitForNewDocument knows it from the next one.
  void MarkDocument() { Evaluate("window.relayTestOldDocument = true; 'marked'"); }
  // Waits for load events until the page holds a document without the mark, fully loaded.
  void WaitForNewDocument() {
    // A load event alone proves little, since one from an earlier document may still be queued. If
    // about:blank's event is taken first, the mark is still there, the script answers "false" and
    // the loop waits for the next event. The new document has a fresh window without the mark.
    // Events that arrive during Evaluate are queued by Call, so none is missed between two rounds.
    do {
      WaitForEvent("Page.loadEventFired");
    } while (Evaluate("String(window.relayTestOldDocument === undefined && "
                      "document.readyState === 'complete')") != "true");
  }

  // The value of a script expression, as JSON-convertible text (scripts answer strings).
  std::string Evaluate(const std::string& expression) {
    const SharingPtr<JSONValue> result = Call(
        "Runtime.evaluate",
        "{\"expression\":" + Quoted(expression) + ",\"returnByValue\":true,\"awaitPromise\":true}");
    // The reply nests twice: the command's result holds a "result" object that describes the
    // script's value, and the value itself sits inside that.
    const JSONObject& remote = GetJSONObject(GetJSONObject(result).Member("result"));
    const SharingPtr<JSONValue>* value = remote.Find("value");
    // An expression that yields undefined has no value, which is why scripts run only for their
    // effect end in a string such as 'typed'.
    if (value == nullptr) {
      ADD_FAILURE() << expression << " gave no value";
      return std::string();
    }
    return GetJSONString(*value).Text().StdString();
  }

  ByteVector Screenshot() {
    const SharingPtr<JSONValue> shot = Call("Page.captureScreenshot", "{\"format\":\"png\"}");
    return Base64Decode(GetJSONString(GetJSONObject(shot).Member("data")).Text());
  }

 private:
  // Reads do not line up with messages: one may bring half a message or several. Bytes gather in
  // pending_ until a NUL is found; with "A", NUL, "B" pending, "A" is parsed and "B" stays for the
  // next call.
  SharingPtr<JSONValue> ReadMessage() {
    for (;;) {
      const std::size_t end = pending_.find('\0');
      if (end != std::string::npos) {
        const std::string text = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        ConstDataReader reader{UText<UTF8>(text)};
        return ParseJSON(reader);
      }
      pollfd poll{replies_, POLLIN, 0};
      // Both a timeout (0) and a failed poll (-1) end here.
      if (::poll(&poll, 1, kReplyTimeoutMilliseconds) != 1) {
        throw std::runtime_error("chromium did not answer within a minute");
      }
      char buffer[65536];
      const ssize_t count = ::read(replies_, buffer, sizeof buffer);
      // Zero is end of file, which comes once no process holds the pipe's write end any more.
      if (count <= 0) {
        throw std::runtime_error("chromium closed its reply pipe");
      }
      pending_.append(buffer, static_cast<std::size_t>(count));
    }
  }

  // Also the number of the browser's process group; stays -1 while there is nothing to kill.
  pid_t pid_ = -1;
  int commands_ = -1;
  int replies_ = -1;
  int lastID_ = 0;
  std::string profile_;
  std::string session_;
  std::string pending_;
  // Events read while Call was waiting for a reply, oldest first.
  std::deque<SharingPtr<JSONValue>> events_;
};

// Each byte is widened before the shift, as a byte of 0x80 or more shifted by 24 would overflow an
// int. The bytes 00 00 05 00 give 1280.
std::uint32_t BigEndian32(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// A decoded 8-bit RGB or RGBA PNG without interlacing: its size and the pixels' distinct colours
// (counted up to a few).
struct DecodedPNG {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t colours = 0;
};

// Collects the compressed image data, inflates it in one go, then undoes the row filters from top
// to bottom. A file it cannot decode fails the test and returns what was read so far, with no
// colours.
DecodedPNG DecodePNG(const ByteVector& file) {
  DecodedPNG png;
  const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
  const std::string signature = "\x89PNG\r\n\x1a\n";
  // 33 bytes are the 8 of the signature and the 25 of the IHDR chunk: length 4, type 4, data 13
  // and checksum 4.
  if (file.size() < 33 || std::string(file.data(), 8) != signature) {
    ADD_FAILURE() << "not a PNG";
    return png;
  }
  std::string compressed;
  std::uint32_t channels = 0;
  // A chunk takes 12 bytes besides its data. IHDR starts at 8 with 13 bytes of data, so the next
  // chunk starts at 8 + 12 + 13 = 33. Checksums are skipped, not verified.
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::uint32_t length = BigEndian32(bytes + at);
    const std::string type(file.data() + at + 4, 4);
    const unsigned char* data = bytes + at + 8;
    if (type == "IHDR") {
      png.width = BigEndian32(data);
      png.height = BigEndian32(data + 4);
      EXPECT_EQ(data[8], 8) << "bit depth";
      EXPECT_EQ(data[12], 0) << "interlacing";
      // Colour type 6 is RGBA and 2 is RGB; 0 marks every other type and is rejected after the
      // loop.
      channels = data[9] == 6 ? 4 : data[9] == 2 ? 3 : 0;
    } else if (type == "IDAT") {
      // An encoder may split one zlib stream over several IDAT chunks, so they are joined before
      // inflating.
      compressed.append(reinterpret_cast<const char*>(data), length);
    }
    at += 12 + length;
  }
  if (channels == 0) {
    ADD_FAILURE() << "not an RGB or RGBA PNG";
    return png;
  }
  const std::size_t stride = std::size_t{png.width} * channels;
  // Every row is preceded by one byte that names its filter. An 800 by 600 RGBA image has a stride
  // of 3200 and inflates to 3201 * 600 = 1,920,600 bytes.
  std::vector<unsigned char> raw((stride + 1) * png.height);
  uLongf rawLength = raw.size();
  if (::uncompress(raw.data(), &rawLength, reinterpret_cast<const Bytef*>(compressed.data()),
                   compressed.size()) != Z_OK ||
      rawLength != raw.size()) {
    ADD_FAILURE() << "the PNG's image data does not inflate to its size";
    return png;
  }
  // The first row has no row above it, and the filters count the missing one as zeros.
  std::vector<unsigned char> previous(stride, 0);
  std::vector<unsigned char> row(stride);
  std::set<std::uint32_t> colours;
  for (std::uint32_t y = 0; y < png.height; ++y) {
    const unsigned char filter = raw[y * (stride + 1)];
    const unsigned char* line = &raw[y * (stride + 1) + 1];
    for (std::size_t x = 0; x < stride; ++x) {
      // a is the same channel of the pixel to the left, b the byte above and c the one above a.
      // They are already restored values, not filtered ones, so bytes must be handled in order;
      // left of the first pixel counts as 0.
      const int a = x >= channels ? row[x - channels] : 0;
      const int b = previous[x];
      const int c = x >= channels ? previous[x - channels] : 0;
      int predicted = 0;
      switch (filter) {
        case 1: predicted = a; break;
        case 2: predicted = b; break;
        // The sum is taken as an int, so 200 and 100 average to 150 instead of wrapping first.
        case 3: predicted = (a + b) / 2; break;
        case 4: {
          // The Paeth filter picks the neighbour closest to a + b - c, preferring a, then b, on a
          // tie. With a = 10, b = 20 and c = 12, p is 18 and the distances are 8, 2 and 6, so b is
          // taken.
          const int p = a + b - c;
          const int pa = std::abs(p - a);
          const int pb = std::abs(p - b);
          const int pc = std::abs(p - c);
          predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default: break;
      }
      // Filtered bytes are differences modulo 256, and the cast does that wrap: 250 + 10 gives 4.
      row[x] = static_cast<unsigned char>(line[x] + predicted);
    }
    // Counting stops at 16 colours, enough to tell a drawn page from a blank one. Alpha is left
    // out.
    for (std::size_t x = 0; x + channels <= stride && colours.size() < 16; x += channels) {
      colours.insert((std::uint32_t{row[x]} << 16) | (std::uint32_t{row[x + 1]} << 8) | row[x + 2]);
    }
    // The restored row becomes the row above for the next pass.
    previous.swap(row);
    row.assign(stride, 0);
  }
  png.colours = colours.size();
  return png;
}

// The relay's diagnostics plug-in on a running server, enabled, with the password "pw".
struct DiagnosticsBrowserTest : ::testing::Test {
  DiagnosticsBrowserTest() {
    StartOpenSSLForTest();
    EXPECT_TRUE(WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "GlobalOptions",
                                         "StoragePath", scratch.Path("storage")));
    EXPECT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "Diagnostics", "Enable", "1"));
    // The setting holds the password in the form ProtectSettingValue gives it, while the browser
    // types the plain "pw".
    EXPECT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "Diagnostics", "Password",
                                         ProtectSettingValue("pw").Text().StdString()));
    configuration.ServerRootPath = scratch.Location("www");
  }

  // Declared first, so destroyed last, after the members below.
  ScratchDirectory scratch;
  const StartedSocketSystem started;
  const IgnoredSIGPIPE ignoredSIGPIPE;
  HTTPServerConfiguration configuration{"VYDRelay"};
  GatherOptionsManager gatherOptions;
  DownloadSettings downloadSettings;
  ReportSettings reportSettings;
  PostFileOptionsManager postFileOptions;
  BufferDirectoryUsage usage;
  QueryStore queries;
  // Must stay above results, which is constructed from it.
  const ConfiguredBodySizeLimit bodyLimit;
  QueryResultQueue results{bodyLimit};
};

TEST_F(DiagnosticsBrowserTest, APersonLogsInAndWorksThePage) {
  if (::access(kChromium, X_OK) != 0) {
    GTEST_SKIP() << "chromium is not installed: the diagnostics page was not checked in a browser";
  }
  FakeSiteIDLimit siteIDLimit(100);
  URLToGatherIDMap siteMap(scratch.Location("inbox"), siteIDLimit);
  DiagnosticsSessionStore sessions;
  PlugInRegistry registry;
  registry.Register(std::make_unique<RelayDiagnosticsPlugIn>(
      gatherOptions, downloadSettings, reportSettings, postFileOptions, configuration, siteMap,
      usage, sessions, nullptr, queries, results));
  // Locals go in reverse order: the browser first, then the server, and only then the registry
  // with its plug-in and the stores the plug-in was given.
  RunningServer server(configuration, registry);
  HeadlessChromium browser;
  browser.OpenPage();
  browser.Navigate("http://127.0.0.1:" + std::to_string(server.Port()) + "/rd");

  // getAttribute gives the action as written in the page, where f.action would give the full URL
  // with the port.
  EXPECT_EQ(browser.Evaluate("(() => { const f = document.forms[0]; return [f.getAttribute('action'),"
                             " f.method, f.querySelectorAll('input[type=password][name=password]')"
                             ".length, f.elements['rnd'].type, f.elements['rnd'].value.length]"
                             ".join(' '); })()"),
            "/rd post 1 hidden 112");
  browser.MarkDocument();
  // The click is put off with a timer so that the script can answer 'typed' first; a submit inside
  // the script could replace the document before Call has its reply.
  browser.Evaluate("document.querySelector('input[name=password]').value = 'pw'; "
                   "setTimeout(() => document.forms[0].querySelector('input[type=submit]')"
                   ".click(), 0); 'typed'");
  browser.WaitForNewDocument();

  EXPECT_EQ(browser.Evaluate("document.title"), "Relay Diagnostics");
  // Seven sections, each computed as hidden before anything is clicked.
  EXPECT_EQ(browser.Evaluate("Array.from(document.querySelectorAll('.settingsectionbody'))"
                             ".map(e => getComputedStyle(e).display).join(',')"),
            "none,none,none,none,none,none,none");
  EXPECT_EQ(browser.Evaluate("document.querySelector('.versioninfo').textContent"),
            "(Version: 9.7.3.12)");
  EXPECT_EQ(browser.Evaluate(
                "['toggle_visibility', 'disableSingleComputerFields', "
                "'enableSingleComputerAcionIDField', 'enableSingleComputerResendReportFields', "
                "'singleComputerClientRegisterRequest', 'disableAllComputerFields', "
                "'enableAllComputerDownloadAvailableFields', 'allComputerClientRegisterRequest', "
                "'disableCRCandRequest', 'enableCRCandRequest', 'requestGatherSiteRequest', "
                "'addRequestDownloadID', 'queryChannelEmptyQueues']"
                ".filter(n => typeof window[n] === 'function').length.toString()"),
            "13");
  // document.cookie leaves out HttpOnly cookies, so the page's scripts must not see the session's.
  EXPECT_EQ(browser.Evaluate("document.cookie.includes('VYDRelayDiagnosticsSession').toString()"),
            "false");
  EXPECT_EQ(browser.Evaluate("getComputedStyle(document.querySelector('.sectiontitle')).fontWeight"),
            "700");
  // click() runs the page's handler before it returns, so the display read next is already the new
  // one. No page is loaded here, hence no mark.
  EXPECT_EQ(browser.Evaluate(
                "document.querySelector('#RelayControlSettingsSection .togglecontrol').click(); "
                "getComputedStyle(document.querySelector('#RelayControlSettingsSection "
                ".settingsectionbody')).display + ' ' + document.querySelectorAll("
                "'#RelayControlSettingsSection li').length"),
            "block 6");

  // Both stores get an entry first, so that the zero totals after the button press come from the
  // press.
  FastQuery query;
  query.queryId = 4;
  query.queryBody = "question";
  ASSERT_TRUE(queries.Add(query));
  results.Append(QueryResultEntry{1, "result"});
  browser.MarkDocument();
  browser.Evaluate("setTimeout(() => Array.from(document.querySelectorAll('button')).find("
                   "b => b.textContent === 'Empty Query Queues').click(), 0); 'clicked'");
  browser.WaitForNewDocument();
  // The server runs in this process on these same objects, so the effect is read from them
  // directly rather than from the page.
  EXPECT_EQ(queries.TotalBytes(), 0u);
  EXPECT_EQ(results.TotalBytes(), 0u);
  EXPECT_EQ(browser.Evaluate("document.title"), "Relay Diagnostics");

  const std::string viewport = browser.Evaluate("window.innerWidth + 'x' + window.innerHeight");
  const DecodedPNG png = DecodePNG(browser.Screenshot());
  // The sizes agree only if the screenshot covers exactly the viewport at one image pixel per CSS
  // pixel.
  EXPECT_EQ(std::to_string(png.width) + "x" + std::to_string(png.height), viewport);
  // A blank page would have a single colour.
  EXPECT_GT(png.colours, 1u);
}

}  // namespace

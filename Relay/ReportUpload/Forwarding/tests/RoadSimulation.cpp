#include "Relay/ReportUpload/Forwarding/tests/RoadSimulation.h"

#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

#include "Relay/ReportUpload/Buffer/BufferDirectoryUsage.h"
#include "Relay/ReportUpload/Buffer/Errors.h"
#include "Relay/ReportUpload/Buffer/HeldReports.h"
#include "Relay/ReportUpload/Buffer/KeptFastResults.h"
#include "Relay/ReportUpload/Buffer/PosterNameMark.h"
#include "Relay/ReportUpload/Buffer/QueryResultQueue.h"
#include "Relay/ReportUpload/Forwarding/ParentPace.h"
#include "Relay/ReportUpload/Forwarding/PostFastResultsForwarder.h"
#include "Relay/ReportUpload/Forwarding/PostResultsForwarder.h"
#include "Relay/ReportUpload/Forwarding/SetAsideBatches.h"
#include "Relay/Volume/VolumeRoom.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/Holds/ThisMachine.h"
#include "Shared/Portable/Vantreel/Service/CrashReports.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Time/InternetDate.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/HTTP/FixedBodySizeLimit.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/Relay/ForwarderTestSupport.h"
#include "tests/fakes/Relay/ReportUploadTestSupport.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScopedEnvironment.h"
#include "tests/fakes/ScopedOverride.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using Time = std::int64_t;
constexpr Time kSec = kMicrosecondsPerSecond;
constexpr Time kForever = INT64_MAX / 4;

// ---- Draws: every choice of a run comes from its seed.

class Draws {
 public:
  explicit Draws(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // In [low, high].
  std::int64_t Between(std::int64_t low, std::int64_t high) {
    return low + static_cast<std::int64_t>(Next() % static_cast<std::uint64_t>(high - low + 1));
  }
  bool OneIn(std::uint64_t n) { return Next() % n == 0; }
  template <typename T>
  const T& Of(const std::vector<T>& choices) {
    return choices[Next() % choices.size()];
  }

 private:
  std::uint64_t state_;
};

// The forwarders' jitter, drawn from the run's seed.
class SeededBits : public RandomBitsSource {
 public:
  explicit SeededBits(std::uint64_t seed) : draws_(seed ^ 0x5EED) {}
  bool Read(std::uint32_t& bits) noexcept override {
    bits = static_cast<std::uint32_t>(draws_.Next());
    return true;
  }

 private:
  Draws draws_;
};

// ---- The scenario: clients, the parent's phases, the stops and starts.

enum class Road { kReports = 0, kFast = 1 };
const char* RoadName(Road road) { return road == Road::kReports ? "reports" : "fast results"; }

enum class Behaviour {
  kHonest,            // every item taken
  kRefusesEvery,      // every item refused
  kOneInN,            // every n-th refused
  kOneTakeThenRefused,  // the first taken, every later one refused
  kEveryOther,        // every second one refused
  kNth,               // only the n-th refused
};

struct ClientPlan {
  std::string address;  // "::1" is the relay's own machine
  Road road = Road::kReports;
  Behaviour behaviour = Behaviour::kHonest;
  unsigned n = 0;
  Time every = kSec;
  Time from = 0;
  Time until = kForever;
  std::uint64_t bytes = 400;
};

enum class ParentMode {
  kTakes,         // takes what holds no item it refuses; refuses the others with `refusal`
  kRefusesAll,    // refuses every post's content with `refusal` (a parent that broke)
  kSlows,         // every post answered `status` (429, 503, 408) with `retryAfter`
  kRateLimits,    // takes one post per `allowedEvery` of both roads, the others `status`
  kRefusesRoad,   // every post answered `status` (401, 403, 404, 407)
  kSilent,        // no answer: each post fails after the exchange's time
  kDropsAnswer,   // takes what it would take, and the answer is lost
};

struct ParentPhase {
  Time from = 0;
  ParentMode mode = ParentMode::kTakes;
  std::int32_t refusal = 400;  // 400, 413, 415, 422, or 200 (without the acceptance header)
  std::int32_t status = 429;
  // "" none, "N" seconds, "date+N", "garbage".
  std::string retryAfter;
  Time allowedEvery = 10 * kSec;
  // Bodies above it are refused 413 (kTakes).
  std::uint64_t bodyLimit = UINT64_MAX;
};

struct RestartPlan {
  Time at = 0;
  bool clean = true;
  // The kept fast results get a malformed tail before the start.
  bool spoilKept = false;
};

struct Scenario {
  std::string name;
  Time duration = 300 * kSec;
  std::vector<ClientPlan> clients;
  std::vector<ParentPhase> phases;
  std::vector<RestartPlan> restarts;
  std::uint32_t bufferMaxSize = 1 << 20;
  // A slot of the pace: at most this many honest items of a road wait, beyond what the checks
  // allow (none: the checks as they are).
};

// ---- What a body holds.

// The archive's sections.
std::vector<std::string_view> SectionsOf(std::string_view archive) {
  std::vector<std::string_view> sections;
  std::size_t at = 0;
  while (at + 15 <= archive.size() && archive.substr(at, 7) == "PRFILE:") {
    std::uint64_t length = 0;
    for (int i = 0; i < 8; ++i) {
      length = (length << 8) | static_cast<unsigned char>(archive[at + 7 + i]);
    }
    at += 15;
    if (length > archive.size() - at) {
      break;
    }
    sections.push_back(archive.substr(at, length));
    at += length;
  }
  return sections;
}

std::string Inflated(std::string_view deflated) {
  std::string out;
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) {
    return out;
  }
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
  stream.avail_in = static_cast<uInt>(deflated.size());
  char buffer[16384];
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    const int result = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
    if (result != Z_OK) {
      break;
    }
  }
  inflateEnd(&stream);
  return out;
}

// The ids of the items a body holds, at any depth of containers and archives.
void ItemsIn(std::string_view data, std::vector<std::uint64_t>& ids, int depth = 0) {
  if (depth > 6) {
    return;
  }
  if (data.starts_with(std::string_view("##SN001\0", 8))) {
    ItemsIn(data.substr(std::min<std::size_t>(12, data.size())), ids, depth + 1);
  } else if (data.starts_with(std::string_view("##SC001\0", 8))) {
    const std::string inflated = Inflated(data.substr(std::min<std::size_t>(12, data.size())));
    ItemsIn(inflated, ids, depth + 1);
  } else if (data.starts_with("PRFILE:")) {
    for (std::string_view section : SectionsOf(data)) {
      ItemsIn(section, ids, depth + 1);
    }
  } else if (data.starts_with("SIMITEM ")) {
    ids.push_back(std::strtoull(std::string(data.substr(8, 20)).c_str(), nullptr, 10));
  }
}

// ---- The simulation.

class Simulation;

// The parent, in process: every post is answered by the simulation's script.
class ScriptedParent : public HTTPRequester {
 public:
  explicit ScriptedParent(Simulation& simulation) : simulation_(simulation) {}

 protected:
  void Transport(UText<UTF8> method, CopiedUString<UTF8> url, BoundedAnswer& answer,
                 std::uint64_t bodyLength, const HTTPHeaderMap& headers, Interruptor* interruptor,
                 bool downstream, bool tlsPolicy, const HTTPRequestOptions& options) override;

 private:
  Simulation& simulation_;
};

struct Answer {
  enum class Failure { kNone, kSilent, kDropped };
  std::int32_t status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> fields;
  Failure failure = Failure::kNone;
};

// One item a client posted and the relay answered 200.
struct Item {
  std::uint64_t id = 0;
  Road road = Road::kReports;
  std::size_t client = 0;
  AddressNetworks::Network network;
  bool marked = false;
  // Marked until the parent was mended; its network refused lately while it waited.
  bool wasMarked = false;
  bool networkRefused = false;
  Time answered = 0;
  unsigned taken = 0;
  Time takenAt = -1;
  // In a window the README names: lost at a kill (fast results in memory), posted again after
  // an answer that was lost.
  bool mayBeLost = false;
  bool mayRepeat = false;
  // The slots it waited, and the cycles that found a network's first refusal meanwhile.
  unsigned waited = 0;
  unsigned revealed = 0;
  // The last answer heard to a post holding it refused it alone (a parent refusing everything:
  // none other refuses an honest item alone): a refused item itself, none of the other items of
  // its network, until it is posted with others again.
  bool refusedAlone = false;
  // A report stored before the start: the slots it waited in which the relay parted out refused
  // reports stored before the start (to the relay all of one network, nobody's).
  unsigned nobodysParting = 0;
  // The most networks refused within the resend spacing at once while it waited.
  std::size_t refusedNetworks = 0;
  // The slots it waited in which the road posted a part of its network's refused items (its network
  // known to the relay).
  unsigned ownParting = 0;
  // Its network refused lately, the slots of paced cycles it waited: those the road gave to what
  // is held apart, and those it gave to a fresh batch of the other networks.
  unsigned pacedHeld = 0;
  unsigned pacedClean = 0;
  // Refused by the parent's judgement (not as one of everything), the answer heard: a post holding
  // it again posts a part.
  bool everRefused = false;
  // A report: packed by a cycle of its road that began after its answer (the slots count after).
  bool packed = false;
  // What was posted of it in this run (a refused one): posts with others since it was last made
  // fresh, alone, and when first alone.
  unsigned shared = 0;
  std::size_t largestPost = 0;
  unsigned alone = 0;
  Time firstAlone = -1;
  unsigned startsSinceAlone = 0;
  // A fast result set aside in an earlier run: its file tells the relay no poster.
  bool setAsideBefore = false;
  // Refused in a post with other networks' items: its network's part of it is parted out before
  // the network's later items go.
  bool refusedWithOthers = false;
};

// What the parent got in one post.
struct Post {
  Time at = 0;
  Road road = Road::kReports;
  std::vector<std::uint64_t> items;
  enum class Outcome { kTaken, kRefused, kSlowed, kRoad, kFailed } outcome = Outcome::kTaken;
  // The relay got the answer; the parent judged what it held (it did not refuse everything).
  bool answered = true;
  bool judged = true;
  // It held what the relay holds apart: an item refused before, or one of a network refused
  // lately. Else a fresh batch of the other networks.
  bool heldSide = false;
  // The networks of the items in it refused before, told apart by the relay: it parts out their
  // refused items.
  std::set<AddressNetworks::Network> partOf;
};

class Simulation {
 public:
  Simulation(Scenario scenario, std::uint64_t seed, bool trace);
  ~Simulation();
  RoadSimulationResult Run();

  // The parent's answer to a post of `road` with `body`.
  Answer AnswerPost(Road road, const std::string& body);
  FakeClock& Clock() { return clock_; }

 private:
  // One run of the relay between a start and a stop: what the run's report forwarding and intake
  // make, in their order.
  struct Relay {
    explicit Relay(Simulation& s)
        : locations(s.root_ + "/relay"),
          queue(s.bodyLimit_),
          setAside(locations, s.settings_, s.room_, usage),
          pace(ForwarderBackOffOf(s.settings_)),
          reports(locations, held, s.settings_, s.parent_, stop, reportsFailed, s.bodyLimit_,
                  ForwarderBackOffOf(s.settings_), pace, setAside, s.room_, usage, s.bits_),
          fast(s.settings_, s.parent_, stop, fastFailed, queue, s.bodyLimit_,
               ForwarderBackOffOf(s.settings_), pace, setAside, s.bits_) {}
    TestFileLocations locations;
    HeldReports held;
    BufferDirectoryUsage usage;
    QueryResultQueue queue;
    SetAsideBatches setAside;
    ParentPace pace;
    Event stop;
    MutexGuarded<bool> reportsFailed{false};
    MutexGuarded<bool> fastFailed{false};
    PostResultsForwarder reports;
    PostFastResultsForwarder fast;
  };
  struct Client {
    ClientPlan plan;
    IPAddress address;
    AddressNetworks::Network network;
    Time next = 0;
    unsigned posted = 0;
  };
  // A door's answer, for the door's check.
  struct DoorAnswer {
    std::size_t client = 0;
    AddressNetworks::Network network;
    bool admitted = false;
    // Refused for what its network holds of refused posts.
    bool forRefusedPosts = false;
    std::uint64_t refusedFiles = 0;
    std::uint64_t refusedBytes = 0;
  };

  Time Now() { return clock_.MonotonicMicroseconds(); }
  std::string At() const;
  void Trace(const std::string& line);
  const ParentPhase& Phase();
  void Start();
  void StopRelay(bool clean);
  void ClientPosts(Client& client, std::size_t index);
  bool Marked(Client& client);
  void RunRoad(Road road);
  ForwarderLoop& LoopOf(Road road);
  void AfterCycle(Road road, std::size_t postsBefore);
  void CheckLines(Road road);
  void CheckPace();
  // The parent failed the roads (silent, refusing them or everything, answers lost) within the
  // maximum delay: they back off.
  bool ParentFailedLately();
  void CheckDoor();
  bool Pending(const Item& item) const { return item.taken == 0 && !item.mayBeLost; }
  // Whether the relay can tell the item's poster: not a report of an earlier run, nor a fast
  // result set aside in one.
  bool KnownPoster(const Item& item) const {
    return item.road == Road::kFast ? !item.setAsideBefore : item.answered >= runStart_;
  }
  // Whether the parent refused an item of `network` on `road` within the resend spacing.
  bool RefusedLately(Road road, const AddressNetworks::Network& network);
  // Whether the post of `items` is a file set aside under its poster's mark: its name tells the
  // relay whose it is, in any run.
  bool SetAsideUnderMark(const std::vector<std::uint64_t>& items);
  void Break(const std::string& invariant, const std::string& what);
  std::string Name(const Item& item) const;

  Scenario scenario_;
  std::uint64_t seed_;
  bool trace_;
  Draws draws_;
  std::string root_;
  ScopedOverride<bool> noCrashReports_{&DisableMiniDumps, true};
  std::optional<ScopedEnvironment> stateRoot_;
  FakeClock clock_;
  ScopedClock installed_{clock_};
  LogRecorder log_{kCriticalChannel};
  SeededBits bits_;
  TestForwardingSettings settings_;
  FixedBodySizeLimit bodyLimit_{100ull << 20};
  VolumeRoom room_{[](const FileLocation&) { return VolumeSpace{1ull << 40, 1ull << 39}; }};
  ScriptedParent parent_{*this};
  std::unique_ptr<Relay> relay_;
  std::vector<Client> clients_;
  std::map<std::uint64_t, Item> items_;
  std::uint64_t nextItem_ = 1;
  std::vector<Post> posts_;
  std::size_t phase_ = 0;
  std::size_t restart_ = 0;
  std::uint32_t starts_ = 0;
  bool mended_ = false;
  Time start_ = 0;
  Time resendSpacing_ = 0;
  // The rate-limiting parent's last take.
  Time lastAllowed_ = -kForever;
  // By road: the last refusal of each network's item; judged cycles; the last post, the last take.
  std::map<AddressNetworks::Network, Time> refusedAt_[2];
  // By road: the last refusal of each network's item that the parent judged (not one of
  // everything): the relay holds the network apart for the spacing.
  std::map<AddressNetworks::Network, Time> judgedRefusedAt_[2];
  // By road: the last refusal of a post of one network's items alone, which tells whose it was.
  std::map<AddressNetworks::Network, Time> identifiedAt_[2];
  Time lastPost_[2] = {0, 0};
  Time lastTake_[2] = {-kForever, -kForever};
  // The road's cycles in a row that posted and took nothing.
  unsigned cyclesWithoutTake_[2] = {0, 0};
  // By road: the parent failed the last post it did not ask to slow down (silent, its answer
  // lost, the road or everything refused): the relay has heard of no take since.
  bool lastPostFailed_[2] = {false, false};
  // Since when the road had items to take waiting, under a pace.
  Time workSince_[2] = {-1, -1};
  // A wait under a pace: from when, and the slots it spans so far.
  struct SlotWait {
    Time from = -1;
    double slots = 0;
  };
  SlotWait roadWait_[2];
  SlotWait idleWait_;
  // After a cycle of the road whose posts the parent neither judged nor slowed (a failure): when
  // its back-off ends, its next cycle due (-1: none).
  Time backOffUntil_[2] = {-1, -1};
  // The pace at the last check, and when that was.
  Time lastPace_ = 0;
  Time lastPaceCheck_ = 0;
  // The parent's last request to slow down, its status and the pace it asked.
  Time lastSlowDown_ = -kForever;
  std::int32_t lastSlowStatus_ = 0;
  Time lastSlowPace_ = 0;
  Time paceSince_ = -1;
  Time failedAt_ = -1;
  // When the relay last started: a new run keeps a pace of its own.
  Time runStart_ = 0;
  std::vector<DoorAnswer> doors_;
  Time doorsAt_ = -1;
  // When each road's thread wakes to look again (its wait's end), and whether a client woke the
  // report forwarder.
  Time wakeAt_[2] = {0, 0};
  // When the cycle being run began, and whether the parent kept a pace then.
  Time cycleStart_ = 0;
  bool cyclePaced_ = false;
  bool woken_ = false;
  // Set: intake never waits for room.
  Event noWait_;
  // Cycles at one instant, to catch a loop that spins.
  Time spinAt_ = -1;
  unsigned spins_ = 0;
  unsigned ownRefused500_ = 0;
  RoadSimulationResult result_;
};

void ScriptedParent::Transport(UText<UTF8> /*method*/, CopiedUString<UTF8> /*url*/,
                               BoundedAnswer& answer, std::uint64_t /*bodyLength*/,
                               const HTTPHeaderMap& headers, Interruptor* /*interruptor*/,
                               bool /*downstream*/, bool /*tlsPolicy*/,
                               const HTTPRequestOptions& /*options*/) {
  DataReader& reader = answer.RequestBody();
  std::string body;
  char buffer[16384];
  while (!reader.AtEnd()) {
    MutableByteRange range(buffer, buffer + sizeof buffer);
    reader.ReadSome(range);
    body.append(buffer, range.position);
  }
  // A post takes a millisecond, as a real one takes some time.
  simulation_.Clock().Advance(1000);
  const Road road = headers.FindFirst("Content-type") ==
                            UText<UTF8>("application/x-tarvok-itclient-query")
                        ? Road::kFast
                        : Road::kReports;
  const Answer reply = simulation_.AnswerPost(road, body);
  if (reply.failure == Answer::Failure::kSilent) {
    simulation_.Clock().Advance(10 * kSec);
    throw curl::Error(28, "Operation timed out");
  }
  if (reply.failure == Answer::Failure::kDropped) {
    throw curl::Error(56, "Failure when receiving data from the peer");
  }
  answer.Status(reply.status, UText<UTF8>(reply.reason));
  for (const auto& [name, value] : reply.fields) {
    DataReceiver& field = answer.Header(UText<UTF8>(name));
    field.Begin();
    field.Write(value.data(), value.data() + value.size());
    field.End();
  }
  answer.EndHeader();
  DataReceiver& content = answer.Body();
  content.Begin();
  content.End();
  answer.End();
}

// ---- Scenarios.

ClientPlan Client(const std::string& address, Road road, Behaviour behaviour, Time every,
                  unsigned n = 0) {
  ClientPlan plan;
  plan.address = address;
  plan.road = road;
  plan.behaviour = behaviour;
  plan.every = every;
  plan.n = n;
  return plan;
}

ParentPhase Takes(Time from, std::int32_t refusal = 400) {
  ParentPhase phase;
  phase.from = from;
  phase.refusal = refusal;
  return phase;
}

ParentPhase Slows(Time from, std::int32_t status, const std::string& retryAfter) {
  ParentPhase phase;
  phase.from = from;
  phase.mode = ParentMode::kSlows;
  phase.status = status;
  phase.retryAfter = retryAfter;
  return phase;
}

ParentPhase RateLimits(Time from, Time every, std::int32_t status = 429,
                       const std::string& retryAfter = "10") {
  ParentPhase phase;
  phase.from = from;
  phase.mode = ParentMode::kRateLimits;
  phase.allowedEvery = every;
  phase.status = status;
  phase.retryAfter = retryAfter;
  return phase;
}

std::string Net(int n, int host = 1) {
  return "10." + std::to_string(n) + ".0." + std::to_string(host);
}

std::vector<Scenario> NamedScenarios() {
  std::vector<Scenario> named;
  {
    // After 60 s of 429, the parent refuses every post holding a marked report while a refusing
    // /24 and an honest one post every 2 s: honest reports go at once, parted from the refused.
    Scenario s;
    s.name = "pace-then-refusal";
    s.duration = 240 * kSec;
    s.clients = {Client(Net(1), Road::kReports, Behaviour::kRefusesEvery, 2 * kSec),
                 Client(Net(2), Road::kReports, Behaviour::kHonest, 2 * kSec)};
    s.phases = {Slows(0, 429, "10"), Takes(60 * kSec)};
    named.push_back(s);
  }
  {
    // A parent that takes one post per 10 s and refuses marked reports at once.
    Scenario s;
    s.name = "rate-limit-and-refusal";
    s.duration = 300 * kSec;
    s.clients = {Client(Net(1), Road::kReports, Behaviour::kRefusesEvery, 2 * kSec),
                 Client(Net(2), Road::kReports, Behaviour::kHonest, 2 * kSec),
                 Client(Net(3), Road::kFast, Behaviour::kNth, 5 * kSec, 2),
                 Client(Net(4), Road::kFast, Behaviour::kHonest, 5 * kSec)};
    s.phases = {RateLimits(0, 10 * kSec)};
    named.push_back(s);
  }
  {
    // Two /24s post only refused reports; an honest /24 posts one every 15 s, its second refused.
    Scenario s;
    s.name = "fault-and-own-refusal";
    s.duration = 360 * kSec;
    s.clients = {Client(Net(1), Road::kReports, Behaviour::kRefusesEvery, kSec / 2),
                 Client(Net(2), Road::kReports, Behaviour::kRefusesEvery, kSec / 2),
                 Client(Net(3), Road::kReports, Behaviour::kNth, 15 * kSec, 2)};
    s.phases = {Takes(0)};
    named.push_back(s);
  }
  for (const int hostile : {2, 20}) {
    // Hostile /24s each posting a refused report every second beside an honest /24 that has one
    // refused report: the door refuses them, not the honest one.
    Scenario s;
    s.name = hostile == 2 ? "door-two-hostile" : "door-twenty-hostile";
    // Twenty fill the buffer within the first minute: the door's choice shows by 150 s.
    s.duration = hostile == 2 ? 300 * kSec : 150 * kSec;
    for (int n = 1; n <= hostile; ++n) {
      ClientPlan plan = Client(Net(n), Road::kReports, Behaviour::kRefusesEvery, kSec);
      plan.bytes = 1600;
      s.clients.push_back(plan);
    }
    ClientPlan honest = Client(Net(100), Road::kReports, Behaviour::kNth, 12 * kSec, 1);
    honest.bytes = 1600;
    s.clients.push_back(honest);
    s.phases = {Takes(0)};
    // A buffer small enough that what they hold brings it to its last eighth.
    s.bufferMaxSize = hostile == 2 ? 48 * 1024 : 192 * 1024;
    named.push_back(s);
  }
  {
    // A poster on the relay's own machine whose reports are refused, beside a hostile /24 and an
    // honest /24: one network among the others, never a fault of the road.
    Scenario s;
    s.name = "own-machine-refused";
    s.duration = 300 * kSec;
    s.clients = {Client("::1", Road::kReports, Behaviour::kEveryOther, kSec),
                 Client(Net(1), Road::kReports, Behaviour::kRefusesEvery, kSec),
                 Client(Net(2), Road::kReports, Behaviour::kHonest, 3 * kSec)};
    s.phases = {Takes(0)};
    named.push_back(s);
  }
  {
    // Two /24s posting four refused reports a second: the parent is not flooded for them.
    Scenario s;
    s.name = "parent-load";
    s.duration = 300 * kSec;
    s.bufferMaxSize = 256 << 10;
    s.clients = {Client(Net(1), Road::kReports, Behaviour::kRefusesEvery, kSec / 4),
                 Client(Net(2), Road::kReports, Behaviour::kRefusesEvery, kSec / 4),
                 Client(Net(3), Road::kReports, Behaviour::kHonest, 5 * kSec)};
    s.phases = {Takes(0)};
    named.push_back(s);
  }
  {
    // One post per 10 s with the report road idle: every slot goes to the fast results.
    Scenario s;
    s.name = "pace-idle-road";
    s.duration = 300 * kSec;
    s.clients = {Client(Net(1), Road::kFast, Behaviour::kHonest, 4 * kSec),
                 Client(Net(2), Road::kReports, Behaviour::kHonest, 100 * kSec)};
    s.clients.back().from = 150 * kSec;
    s.clients.back().until = 151 * kSec;
    s.phases = {RateLimits(0, 10 * kSec)};
    named.push_back(s);
  }
  {
    // Fast results kept at a stop, their file given a malformed tail, through three starts.
    Scenario s;
    s.name = "kept-malformed-tail";
    s.duration = 120 * kSec;
    s.clients = {Client(Net(1), Road::kFast, Behaviour::kHonest, 2 * kSec)};
    // The parent takes what the start at 40 s read of the spoiled file, and a kill keeps nothing
    // at 60 s: a file left in place would be read, and posted, again at the next start.
    s.phases = {Slows(0, 503, ""), Takes(45 * kSec)};
    s.restarts = {{40 * kSec, true, true}, {60 * kSec, false, false}, {80 * kSec, true, false}};
    named.push_back(s);
  }
  {
    // Under a pace, the parts of one network's refused batch take turns with the others' fresh
    // batches, one slot each: its other reports wait for the parts and the slots between.
    Scenario s;
    s.name = "pace-and-parting";
    s.duration = 200 * kSec;
    s.clients = {Client(Net(1), Road::kReports, Behaviour::kHonest, 2 * kSec),
                 Client(Net(2), Road::kReports, Behaviour::kOneInN, 3 * kSec, 4)};
    s.phases = {RateLimits(0, 5 * kSec)};
    named.push_back(s);
  }
  {
    // Every other report of a network refused, after a spell in which the parent answered nothing,
    // then one post a slot: its batch holds many refused ones, and its other reports wait for the
    // posts that part them all out.
    Scenario s;
    s.name = "many-refused-in-one-batch";
    s.duration = 300 * kSec;
    s.clients = {Client(Net(1), Road::kFast, Behaviour::kHonest, 2 * kSec),
                 Client(Net(2), Road::kReports, Behaviour::kEveryOther, kSec)};
    ParentPhase silent = Takes(10 * kSec);
    silent.mode = ParentMode::kSilent;
    s.phases = {Takes(0), silent, RateLimits(40 * kSec, 3 * kSec)};
    named.push_back(s);
  }
  {
    // A client of a NAT that shares a refusing /24, an honest /24, the relay's own honest client.
    Scenario s;
    s.name = "nat-beside-hostile";
    s.duration = 300 * kSec;
    s.clients = {Client(Net(1, 3), Road::kReports, Behaviour::kRefusesEvery, kSec),
                 Client(Net(1, 9), Road::kReports, Behaviour::kHonest, 4 * kSec),
                 Client(Net(2), Road::kReports, Behaviour::kOneTakeThenRefused, 2 * kSec),
                 Client(Net(3), Road::kReports, Behaviour::kHonest, 3 * kSec),
                 Client("::1", Road::kReports, Behaviour::kHonest, 5 * kSec)};
    s.phases = {Takes(0, 422)};
    named.push_back(s);
  }
  return named;
}

// The seed's own mix.
Scenario MixOf(std::uint64_t seed) {
  Draws draws(seed);
  Scenario s;
  s.name = "mix";
  s.duration = draws.Between(120, 420) * kSec;
  const auto road = [&] { return draws.OneIn(3) ? Road::kFast : Road::kReports; };
  const int honest = static_cast<int>(draws.Between(1, 3));
  int network = 1;
  for (int i = 0; i < honest; ++i) {
    ClientPlan plan = Client(Net(network++), road(), Behaviour::kHonest, draws.Between(1, 15) * kSec / 2);
    plan.bytes = static_cast<std::uint64_t>(draws.Between(100, 3000));
    s.clients.push_back(plan);
  }
  const int hostile = draws.OneIn(4) ? static_cast<int>(draws.Between(3, 20))
                                     : static_cast<int>(draws.Between(0, 3));
  const std::vector<Behaviour> kinds = {Behaviour::kRefusesEvery, Behaviour::kOneInN,
                                        Behaviour::kOneTakeThenRefused, Behaviour::kEveryOther,
                                        Behaviour::kNth};
  for (int i = 0; i < hostile; ++i) {
    ClientPlan plan = Client(Net(network++), road(), draws.Of(kinds), draws.Between(1, 8) * kSec / 2,
                             static_cast<unsigned>(draws.Between(2, 6)));
    plan.bytes = static_cast<std::uint64_t>(draws.Between(100, 2000));
    plan.from = draws.Between(0, s.duration / kSec / 2) * kSec;
    plan.until = plan.from + draws.Between(30, s.duration / kSec) * kSec;
    s.clients.push_back(plan);
  }
  if (draws.OneIn(2)) {
    // The relay's own machine, honest or not.
    s.clients.push_back(Client("::1", road(), draws.OneIn(2) ? Behaviour::kHonest : draws.Of(kinds),
                               draws.Between(1, 6) * kSec, static_cast<unsigned>(draws.Between(2, 5))));
  }
  if (hostile > 0 && draws.OneIn(3)) {
    // A NAT's honest client in the first hostile /24.
    s.clients.push_back(Client("10." + std::to_string(honest + 1) + ".0.200", road(),
                               Behaviour::kHonest, draws.Between(2, 10) * kSec));
  }
  const std::vector<std::int32_t> refusals = {400, 413, 415, 422, 200};
  s.phases.push_back(Takes(0, draws.Of(refusals)));
  for (Time at = draws.Between(20, 90) * kSec; at < s.duration - 30 * kSec;
       at += draws.Between(30, 120) * kSec) {
    ParentPhase phase = Takes(at, draws.Of(refusals));
    switch (draws.Between(0, 7)) {
      case 0:
        phase = Slows(at, draws.Of(std::vector<std::int32_t>{429, 503, 408}),
                      draws.Of(std::vector<std::string>{"", "10", "date+15", "0", "garbage", "30"}));
        break;
      case 1:
        phase = RateLimits(at, draws.Between(3, 15) * kSec,
                           draws.Of(std::vector<std::int32_t>{429, 503}),
                           draws.Of(std::vector<std::string>{"", "5", "10", "date+10"}));
        break;
      case 2:
        phase.mode = ParentMode::kRefusesRoad;
        phase.status = draws.Of(std::vector<std::int32_t>{401, 403, 404, 407});
        break;
      case 3:
        phase.mode = ParentMode::kSilent;
        break;
      case 4:
        phase.mode = ParentMode::kDropsAnswer;
        break;
      case 5:
        // Above any one item's body: what it refuses for size is parted, never refused alone.
        phase.bodyLimit = static_cast<std::uint64_t>(draws.Between(4000, 20000));
        break;
      case 6:
        phase.mode = ParentMode::kRefusesAll;
        break;
      default:
        break;
    }
    s.phases.push_back(phase);
    // Back to taking after most spells.
    if (phase.mode != ParentMode::kTakes && draws.OneIn(2)) {
      s.phases.push_back(Takes(at + draws.Between(10, 60) * kSec, draws.Of(refusals)));
      at = s.phases.back().from;
    }
  }
  for (int i = static_cast<int>(draws.Between(0, 3)); i > 0; --i) {
    s.restarts.push_back({draws.Between(10, s.duration / kSec - 10) * kSec, !draws.OneIn(3),
                          draws.OneIn(4)});
  }
  std::sort(s.restarts.begin(), s.restarts.end(),
            [](const RestartPlan& a, const RestartPlan& b) { return a.at < b.at; });
  s.bufferMaxSize = draws.OneIn(3) ? (96u << 10) : (1u << 20);
  return s;
}

// ---- The run.

Simulation::Simulation(Scenario scenario, std::uint64_t seed, bool trace)
    : scenario_(std::move(scenario)), seed_(seed), trace_(trace), draws_(seed), bits_(seed) {
  // A folder of its own: in memory where the machine has one, so that syncs cost nothing.
  std::string base = std::filesystem::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0
                         ? "/dev/shm"
                         : std::filesystem::temp_directory_path().string();
  std::string pattern = base + "/relay-roads-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make the simulation's folder");
  }
  root_ = pattern;
  std::filesystem::create_directories(root_ + "/state");
  stateRoot_.emplace("VYD_ROOT", root_ + "/state");
  // Scaled: a cycle a second, the give-up interval 60 s (so the resend spacing), a 1 MiB buffer,
  // a fast results queue of 1 MB.
  settings_.resultTimeLimit = kSec;
  settings_.postTimeout = 10 * kSec;
  settings_.url = "http://parent.invalid/cgi-bin/qzenterprise/PostResults.exe";
  settings_.bufferMaxSize = scenario_.bufferMaxSize;
  settings_.bufferMaxCount = 10000;
  WriteConfigurationString(kClientSettings, "VYDRelay", "Query", "ResultsMemoryLimit", "1");
  resendSpacing_ = std::min(ForwarderLoop::kResendSpacing,
                            ForwarderBackOffOf(settings_).giveUpInterval);
  for (const ClientPlan& plan : scenario_.clients) {
    Client client;
    client.plan = plan;
    client.address = plan.address == "::1" ? ThisMachine::Address()
                                           : IPAddress::Parse(UText<UTF8>(plan.address));
    client.network = AddressNetworks::WidestOf(ClientAddressKey::Of(client.address));
    client.next = plan.from + draws_.Between(0, plan.every);
    clients_.push_back(client);
  }
  result_.seed = seed;
  result_.scenario = scenario_.name;
  // One thread: a wait moves the clock to its end, and intake waits for no room.
  clock_.SetAdvanceOnWait(true);
  noWait_.Set();
}

Simulation::~Simulation() {
  relay_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::string Simulation::At() const {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s",
                static_cast<double>(const_cast<FakeClock&>(clock_).MonotonicMicroseconds() - start_) /
                    kSec);
  return text;
}

void Simulation::Trace(const std::string& line) {
  if (trace_) {
    std::fprintf(stderr, "[%s] %s\n", At().c_str(), line.c_str());
  }
}

std::string Simulation::Name(const Item& item) const {
  return std::string(item.road == Road::kReports ? "report " : "fast result ") +
         std::to_string(item.id) + " of " + item.network.Text() + " (client " +
         clients_[item.client].plan.address + ")";
}

void Simulation::Break(const std::string& invariant, const std::string& what) {
  if (result_.passed) {
    result_.passed = false;
    result_.broken = invariant + ": at " + At() + ": " + what;
    Trace("BROKEN " + result_.broken);
  }
}

const ParentPhase& Simulation::Phase() {
  static const ParentPhase mended;
  if (mended_) {
    return mended;
  }
  const Time now = Now() - start_;
  while (phase_ + 1 < scenario_.phases.size() && scenario_.phases[phase_ + 1].from <= now) {
    const ParentMode was = scenario_.phases[phase_].mode;
    ++phase_;
    if (trace_) {
      static const char* const kModes[] = {"takes",       "refuses all", "slows",
                                           "rate-limits", "refuses the road", "is silent",
                                           "drops answers"};
      Trace(std::string("the parent now ") +
            kModes[static_cast<int>(scenario_.phases[phase_].mode)]);
    }
    if (was != ParentMode::kTakes && was != ParentMode::kRateLimits && was != ParentMode::kSlows) {
      // After a spell in which the parent judged nothing the relay heard of, what it knows of the
      // refused items may start again: their posts are counted afresh.
      for (auto& [id, item] : items_) {
        item.shared = 0;
        item.alone = 0;
        item.firstAlone = -1;
        item.startsSinceAlone = 0;
      }
    }
  }
  return scenario_.phases[phase_];
}

bool Simulation::RefusedLately(Road road, const AddressNetworks::Network& network) {
  const auto found = refusedAt_[static_cast<int>(road)].find(network);
  return found != refusedAt_[static_cast<int>(road)].end() &&
         Now() - found->second <= resendSpacing_;
}

bool Simulation::SetAsideUnderMark(const std::vector<std::uint64_t>& items) {
  std::error_code error;
  const std::string debug = relay_->locations.GetDebugDirectory().Text().StdString();
  for (const auto& entry : std::filesystem::directory_iterator(debug, error)) {
    if (!PosterNameMark::In(entry.path().filename().string())) {
      continue;
    }
    std::vector<std::uint64_t> held;
    ItemsIn(ReadFile(entry.path().string()), held);
    if (held == items) {
      return true;
    }
  }
  return false;
}

Answer Simulation::AnswerPost(Road road, const std::string& body) {
  const Time now = Now();
  const ParentPhase& phase = Phase();
  Post post;
  post.at = now;
  post.road = road;
  ItemsIn(body, post.items);
  ++result_.posts;
  for (const std::uint64_t id : post.items) {
    if (const auto found = items_.find(id); found != items_.end()) {
      const Item& item = found->second;
      const auto judged = judgedRefusedAt_[static_cast<int>(road)].find(item.network);
      post.heldSide = post.heldSide || item.everRefused ||
                      (judged != judgedRefusedAt_[static_cast<int>(road)].end() &&
                       now - judged->second <= resendSpacing_);
      if (item.everRefused && KnownPoster(item)) {
        post.partOf.insert(item.network);
      }
    }
  }
  lastPost_[static_cast<int>(road)] = now;
  bool marked = false;
  for (const std::uint64_t id : post.items) {
    const auto found = items_.find(id);
    if (found == items_.end()) {
      Break("once", "the parent got an item no client posted: " + std::to_string(id));
      continue;
    }
    marked = marked || found->second.marked;
  }
  const auto retryAfter = [&](Answer& answer) {
    std::string value = phase.retryAfter;
    if (value.empty()) {
      return;
    }
    if (value.starts_with("date+")) {
      value = FormatHTTPDate(clock_.WallMicroseconds() + std::stoll(value.substr(5)) * kSec)
                  .Text()
                  .StdString();
    } else if (value == "garbage") {
      value = "soon, perhaps";
    }
    answer.fields.emplace_back("retry-after", value);
  };
  const auto slows = [&](std::int32_t status) {
    Answer answer;
    answer.status = status;
    answer.reason = status == 429 ? "Too Many Requests"
                                  : status == 503 ? "Service Unavailable" : "Request Timeout";
    retryAfter(answer);
    post.outcome = Post::Outcome::kSlowed;
    lastSlowDown_ = now;
    lastSlowStatus_ = status;
    return answer;
  };
  const auto judge = [&](bool refuse, std::int32_t refusal) {
    Answer answer;
    if (!refuse) {
      answer.fields.emplace_back("x-tarvok-itclient-status", "1");
      post.outcome = Post::Outcome::kTaken;
      return answer;
    }
    post.outcome = Post::Outcome::kRefused;
    answer.status = refusal;
    answer.reason = refusal == 200 ? "OK" : refusal == 413 ? "Payload Too Large" : "Bad Request";
    if (refusal == 200) {
      answer.fields.emplace_back("x-tarvok-itclient-status", "0");
    }
    return answer;
  };
  Answer answer;
  switch (phase.mode) {
    case ParentMode::kTakes:
      answer = judge(marked || body.size() > phase.bodyLimit,
                     body.size() > phase.bodyLimit ? 413 : phase.refusal);
      break;
    case ParentMode::kRefusesAll:
      answer = judge(true, phase.refusal);
      post.judged = false;
      break;
    case ParentMode::kSlows:
      answer = slows(phase.status);
      break;
    case ParentMode::kRateLimits:
      if (now - lastAllowed_ >= phase.allowedEvery) {
        lastAllowed_ = now;
        answer = judge(marked, phase.refusal);
      } else {
        answer = slows(phase.status);
      }
      break;
    case ParentMode::kRefusesRoad:
      answer.status = phase.status;
      answer.reason = "Refused";
      post.outcome = Post::Outcome::kRoad;
      break;
    case ParentMode::kSilent:
      answer.failure = Answer::Failure::kSilent;
      post.outcome = Post::Outcome::kFailed;
      break;
    case ParentMode::kDropsAnswer:
      answer = judge(marked, phase.refusal);
      answer.failure = Answer::Failure::kDropped;
      post.answered = false;
      break;
  }
  // What the parent did with each item.
  const int r = static_cast<int>(road);
  bool revealed = false;
  // A report of an earlier run is nobody's to the relay, but in a file set aside under its
  // poster's mark.
  std::optional<bool> markedAside;
  const auto knownToRelay = [&](const Item& item) {
    if (KnownPoster(item)) {
      return true;
    }
    if (item.road == Road::kFast) {
      return false;  // a fast result set aside before: its file names no poster
    }
    if (!markedAside) {
      markedAside = SetAsideUnderMark(post.items);
    }
    return *markedAside;
  };
  // The one network whose posts the post held, as the relay can tell them (none: several, or
  // some of nobody it knows).
  std::optional<AddressNetworks::Network> alone;
  bool several = false;
  for (const std::uint64_t id : post.items) {
    const auto found = items_.find(id);
    if (found == items_.end()) {
      continue;
    }
    const bool known = knownToRelay(found->second);
    if (!known || (alone && *alone != found->second.network)) {
      several = true;
    }
    alone = found->second.network;
  }
  if (several) {
    alone.reset();
  }
  std::set<AddressNetworks::Network> postNetworks;
  for (const std::uint64_t id : post.items) {
    if (const auto found = items_.find(id); found != items_.end()) {
      postNetworks.insert(found->second.network);
    }
  }
  const std::size_t networksInPost = postNetworks.size();
  if (post.outcome == Post::Outcome::kRefused && alone && (marked || !post.judged)) {
    identifiedAt_[r][*alone] = now;  // the relay can tell whose refusal it was
    refusedAt_[r][*alone] = now;     // and a network refused is so from then
  }
  for (const std::uint64_t id : post.items) {
    const auto found = items_.find(id);
    if (found == items_.end()) {
      continue;
    }
    Item& item = found->second;
    if (item.road != road) {
      Break("once", Name(item) + " was posted on the other road");
    }
    if (post.outcome == Post::Outcome::kTaken) {
      ++item.taken;
      item.takenAt = now;
      if (post.answered) {
        lastTake_[r] = now;
      }
      ++result_.taken;
      if (answer.failure == Answer::Failure::kDropped) {
        item.mayRepeat = true;
      }
      if (item.taken > 1 && !item.mayRepeat) {
        Break("once", Name(item) + " reached the parent twice");
      }
      continue;
    }
    // Nobody's to the relay: its refusal tells it of no network.
    const bool known = knownToRelay(item);
    if (post.outcome == Post::Outcome::kRefused && item.marked && known) {
      // A refusal for a network the relay has not told apart within the spacing: it may be
      // packed with others until it does.
      const auto identified = identifiedAt_[r].find(item.network);
      if (identified == identifiedAt_[r].end() || now - identified->second > resendSpacing_) {
        revealed = true;
      } else if (trace_) {
        Trace("not revealed: " + item.network.Text() + " told apart at " +
              std::to_string(static_cast<double>(identified->second - start_) / kSec));
      }
      refusedAt_[r][item.network] = now;
      if (post.judged && post.answered) {
        judgedRefusedAt_[r][item.network] = now;
      }
    }
    if (post.outcome == Post::Outcome::kRefused && phase.mode == ParentMode::kRefusesAll) {
      refusedAt_[r][item.network] = now;  // the parent refused this network's items too
      // Its items waiting had a refused item of their network, though no slot was judged.
      for (auto& [otherId, other] : items_) {
        if (other.road == road && other.network == item.network && Pending(other)) {
          other.networkRefused = true;
        }
      }
    }
    item.largestPost = std::max(item.largestPost, post.items.size());
    if (post.outcome == Post::Outcome::kRefused && post.answered && post.judged &&
        networksInPost > 1) {
      item.refusedWithOthers = true;
    }
    if (post.outcome == Post::Outcome::kRefused && post.answered) {
      item.refusedAlone = post.items.size() == 1;
      item.everRefused = item.everRefused || post.judged;
    }
    if (!item.marked) {
      continue;
    }
    // What is posted of a refused item, as the relay hears it.
    if (post.outcome == Post::Outcome::kRefused && post.answered) {
      if (post.items.size() > 1) {
        ++item.shared;
      } else {
        if (item.firstAlone < 0) {
          item.firstAlone = now;
        }
        ++item.alone;
      }
    } else if (post.outcome == Post::Outcome::kSlowed || post.outcome == Post::Outcome::kFailed ||
               post.outcome == Post::Outcome::kRoad || !post.answered) {
      item.shared = 0;  // fresh again, as it was never judged
    }
  }
  if (revealed) {
    // Parting it out costs a slot for each network it held at the most.
    std::set<AddressNetworks::Network> networks;
    for (const std::uint64_t id : post.items) {
      if (const auto found = items_.find(id); found != items_.end()) {
        networks.insert(found->second.network);
      }
    }
    for (auto& [id, item] : items_) {
      if (item.road == road && Pending(item)) {
        item.revealed += static_cast<unsigned>(std::max<std::size_t>(1, networks.size() - 1));
      }
    }
  }
  if (trace_) {
    std::string ids;
    for (std::size_t i = 0; i < post.items.size() && i < 12; ++i) {
      const auto found = items_.find(post.items[i]);
      ids += " " + std::to_string(post.items[i]);
      if (found != items_.end()) {
        const std::string address = clients_[found->second.client].plan.address;
        ids += "@" + address.substr(0, address.rfind('.')) + (found->second.marked ? "*" : "");
      }
    }
    Trace(std::string("post ") + RoadName(road) + " [" + std::to_string(post.items.size()) +
          "]" + ids + (post.items.size() > 12 ? " ..." : "") + " -> " +
          std::to_string(answer.status) +
          (post.outcome == Post::Outcome::kTaken     ? " taken"
           : post.outcome == Post::Outcome::kRefused ? " refused"
                                                     : "") +
          (phase.mode == ParentMode::kRefusesAll ? " (refuses all)" : "") +
          (answer.failure == Answer::Failure::kSilent
               ? " (silent)"
               : answer.failure == Answer::Failure::kDropped ? " (answer lost)" : ""));
  }
  if (post.outcome != Post::Outcome::kSlowed) {
    lastPostFailed_[r] = !post.answered || !post.judged || post.outcome == Post::Outcome::kFailed ||
                         post.outcome == Post::Outcome::kRoad;
  }
  posts_.push_back(std::move(post));
  return answer;
}

void Simulation::Start() {
  const std::string fast = root_ + "/relay/BufferDir/Fast";
  std::filesystem::create_directories(fast);
  if (restart_ > 0 && scenario_.restarts[restart_ - 1].spoilKept) {
    const std::string kept = fast + "/" + KeptFastResults::kFileName;
    if (std::filesystem::exists(kept)) {
      std::FILE* file = std::fopen(kept.c_str(), "ab");
      const char tail[] = {'\x02', '\x00', 0, 0, 0, 0, 0, 0, 0, 0};
      std::fwrite(tail, 1, sizeof tail, file);
      std::fclose(file);
      Trace("the kept fast results get a malformed tail");
    }
  }
  // What the buffer holds is nobody's after a start: the relay tells its posters apart no more.
  for (auto& [id, item] : items_) {
    item.networkRefused = item.networkRefused || (item.road == Road::kReports && item.taken == 0);
  }
  relay_ = std::make_unique<Relay>(*this);
  runStart_ = Now();
  // The fast results set aside before: their files name no poster.
  for (auto& [id, item] : items_) {
    item.setAsideBefore = false;
  }
  const std::string debug = relay_->locations.GetDebugDirectory().Text().StdString();
  std::error_code missing;
  for (const auto& file : std::filesystem::directory_iterator(debug, missing)) {
    if (file.path().filename().string().starts_with("fast-")) {
      std::vector<std::uint64_t> ids;
      ItemsIn(ReadFile(file.path().string()), ids);
      for (const std::uint64_t id : ids) {
        if (const auto found = items_.find(id); found != items_.end()) {
          found->second.setAsideBefore = true;
        }
      }
    }
  }
  // A new run knows nothing of whose posts the parent refused, nor of a back-off.
  identifiedAt_[0].clear();
  identifiedAt_[1].clear();
  backOffUntil_[0] = backOffUntil_[1] = -1;
  relay_->reports.FinishRecorded();
  KeptFastResults::Restore(relay_->queue, FileLocation(fast));
  wakeAt_[0] = relay_->reports.NextCycleAt();
  wakeAt_[1] = relay_->fast.NextCycleAt();
  ++starts_;
  for (auto& [id, item] : items_) {
    if (item.firstAlone >= 0) {
      ++item.startsSinceAlone;
    }
    item.shared = 0;
  }
  Trace("start " + std::to_string(starts_));
}

void Simulation::StopRelay(bool clean) {
  if (clean) {
    relay_->fast.PutBackHeld();
    KeptFastResults::Keep(relay_->queue, FileLocation(root_ + "/relay/BufferDir/Fast"));
  } else {
    // A kill drops what is in memory: the fast results not yet taken (a README window).
    for (auto& [id, item] : items_) {
      if (item.road == Road::kFast && item.taken == 0) {
        item.mayBeLost = true;
      }
    }
  }
  relay_.reset();
  Trace(clean ? "clean stop" : "kill");
}

bool Simulation::Marked(Client& client) {
  const unsigned n = ++client.posted;
  switch (client.plan.behaviour) {
    case Behaviour::kHonest:
      return false;
    case Behaviour::kRefusesEvery:
      return true;
    case Behaviour::kOneInN:
      return client.plan.n != 0 && n % client.plan.n == 0;
    case Behaviour::kOneTakeThenRefused:
      return n > 1;
    case Behaviour::kEveryOther:
      return n % 2 == 0;
    case Behaviour::kNth:
      return n == client.plan.n;
  }
  return false;
}

void Simulation::ClientPosts(Client& client, std::size_t index) {
  Relay& relay = *relay_;
  const bool own = client.plan.address == "::1";
  const Road road = client.plan.road;
  MutexGuarded<bool>& failed = road == Road::kReports ? relay.reportsFailed : relay.fastFailed;
  if (own && *failed.Lock()) {
    ++ownRefused500_;
    Trace("own client answered 500 on " + std::string(RoadName(road)));
    // Only while the parent takes nothing of anyone: its last answer to the road was a failure,
    // or two cycles of the road at least took nothing. What it does now the relay learns only
    // at its next post.
    const int r = static_cast<int>(road);
    if (!lastPostFailed_[r] && cyclesWithoutTake_[r] < 2) {
      Break("clean", "the relay's own client was answered 500 on the road of " +
                         std::string(RoadName(road)) + " while the parent took its posts");
    }
    return;
  }
  const std::uint64_t id = nextItem_++;
  std::string content = "SIMITEM " + std::to_string(id) + " ";
  content.resize(std::max<std::size_t>(content.size(), client.plan.bytes), 'x');
  const bool marked = Marked(client);
  const ClientAddressKey key = ClientAddressKey::Of(client.address);
  DoorAnswer door;
  door.client = index;
  door.network = client.network;
  bool admitted = false;
  if (road == Road::kReports) {
    const PostedByAddress::Refused refused = relay.usage.RefusedOf(client.address);
    door.refusedFiles = refused.files;
    door.refusedBytes = refused.bytes;
    const std::uint64_t bytes = content.size();
    // A request that would wait for the room others' reports give back as they go (one thread:
    // nothing goes meanwhile) ends as a stop ends it, and its client posts again later.
    const auto reserve = [&]() -> std::optional<BufferDirectoryUsage::Reservation> {
      try {
        return relay.usage.TryReserve(
            relay.locations.GetForwardingBufferDirectory(),
            relay.locations.GetCollectionDirectory(), settings_.bufferMaxCount,
            settings_.bufferMaxSize,
            {.files = 1, .bytes = bytes, .bodyBytes = bytes, .sizeSaidByCaller = true},
            client.address, nullptr, relay.locations.GetDebugDirectory(), &noWait_,
            &door.forRefusedPosts);
      } catch (const HTTPPlugInAbortException&) {
        return std::nullopt;
      }
    };
    std::optional<BufferDirectoryUsage::Reservation> room = reserve();
    const bool pastHalf =
        relay.usage.ExceedsLimits(settings_.bufferMaxCount / 2, settings_.bufferMaxSize / 2);
    if (!room || pastHalf) {
      relay.reports.Wake();
      woken_ = true;
    }
    if (room && room->TryGrow(1, bytes)) {
      const FileLocation report = relay.locations.NextCollectionLocation();
      WriteFile(report.Text().StdString(), content);
      room->Publish(report, bytes);
      admitted = room->HandOver();
      if (!admitted) {
        room->Withdraw();
        std::filesystem::remove(report.Text().StdString());
      }
    }
  } else {
    door.refusedBytes = relay.queue.RefusedBytesOf(client.address);
    try {
      QueryResultEntry entry{0, CopiedUString<UTF8>(content)};
      QueryResultQueue::Reservation room =
          relay.queue.Reserve(entry.Weight(), client.address, nullptr, &door.forRefusedPosts);
      relay.queue.Append(std::move(entry), room);
      admitted = true;
    } catch (const QueryResultQueueFull&) {
    } catch (const QueryResultTooLarge&) {
    }
  }
  (void)key;
  door.admitted = admitted;
  if (doorsAt_ != Now()) {
    doors_.clear();
    doorsAt_ = Now();
  }
  doors_.push_back(door);
  if (!admitted) {
    Trace("client " + client.plan.address + " answered 503 on " + RoadName(road));
    return;
  }
  Item item;
  item.id = id;
  item.road = road;
  item.client = index;
  item.network = client.network;
  item.marked = marked;
  item.networkRefused = RefusedLately(road, client.network);
  item.answered = Now();
  // Its network's items refused with others' are parted out first (their allowance): it goes
  // within two slots of that, as any other item of a network with a refused item.
  for (const auto& [otherId, other] : items_) {
    if (other.road == road && other.network == item.network && Pending(other) &&
        other.refusedWithOthers && !other.marked && 2 + other.revealed > other.waited) {
      item.revealed = std::max(item.revealed, 2 + other.revealed - other.waited);
    }
  }
  items_.emplace(id, item);
  ++result_.answered;
}

void Simulation::CheckDoor() {
  // Never a network that holds less of what the parent refuses than one let in at that moment;
  // never one holding a small part of the most one holds.
  // The answers of one instant come in order, the store only fuller after each: a network let
  // in after one refused for its refused posts must hold no more of them.
  for (auto refused = doors_.begin(); refused != doors_.end(); ++refused) {
    if (!refused->forRefusedPosts) {
      continue;
    }
    // By how much, not whether: refused while holding a small part of the most one holds.
    const Road road = clients_[refused->client].plan.road;
    std::uint64_t most = 0;
    for (const Client& client : clients_) {
      if (client.plan.road == road) {
        most = std::max(most, road == Road::kReports
                                  ? relay_->usage.RefusedOf(client.address).bytes
                                  : relay_->queue.RefusedBytesOf(client.address));
      }
    }
    if (refused->refusedBytes * 4 < most &&
        refused->refusedBytes * 2 < std::uint64_t{settings_.bufferMaxSize}) {
      Break("door", "refused " + refused->network.Text() + " holding " +
                        std::to_string(refused->refusedBytes) +
                        " bytes the parent refuses, where a network holds " +
                        std::to_string(most));
    }
    for (auto later = std::next(refused); later != doors_.end(); ++later) {
      const DoorAnswer& let = *later;
      if (let.admitted && clients_[let.client].plan.road == clients_[refused->client].plan.road &&
          let.refusedBytes > refused->refusedBytes && let.refusedFiles >= refused->refusedFiles) {
        Break("door", "refused " + refused->network.Text() + " holding " +
                          std::to_string(refused->refusedBytes) +
                          " bytes the parent refuses, and let in " + let.network.Text() +
                          " holding " + std::to_string(let.refusedBytes));
      }
    }
  }
}

ForwarderLoop& Simulation::LoopOf(Road road) {
  return road == Road::kReports ? static_cast<ForwarderLoop&>(relay_->reports)
                                : static_cast<ForwarderLoop&>(relay_->fast);
}

void Simulation::RunRoad(Road road) {
  Relay& relay = *relay_;
  ForwarderLoop& loop = LoopOf(road);
  const std::size_t before = posts_.size();
  cycleStart_ = Now();
  cyclePaced_ = relay.pace.PaceNow() != 0;
  loop.RunCycle();
  // As the road's thread does at once; then the other road's thread, woken (SlotFreed).
  const Time next = loop.NextCycleAt();
  wakeAt_[static_cast<int>(road)] = next;
  const Road other = road == Road::kReports ? Road::kFast : Road::kReports;
  wakeAt_[static_cast<int>(other)] = LoopOf(other).NextCycleAt();
  if (trace_) {
    Trace(std::string("cycle of ") + RoadName(road) + ": " +
          std::to_string(posts_.size() - before) + " posts, next at " +
          std::to_string(static_cast<double>(next - start_) / kSec) + " s, pace " +
          std::to_string(relay.pace.PaceNow() / 1000) + " ms");
  }
  AfterCycle(road, before);
}

void Simulation::AfterCycle(Road road, std::size_t postsBefore) {
  const int r = static_cast<int>(road);
  bool judged = false;
  bool took = false;
  for (std::size_t i = postsBefore; i < posts_.size(); ++i) {
    took = took || (posts_[i].answered && posts_[i].outcome == Post::Outcome::kTaken);
  }
  if (took) {
    cyclesWithoutTake_[r] = 0;
  } else if (posts_.size() > postsBefore) {
    ++cyclesWithoutTake_[r];
  }
  bool heard = false;
  for (std::size_t i = postsBefore; i < posts_.size(); ++i) {
    heard = heard || (posts_[i].answered && posts_[i].judged &&
                      (posts_[i].outcome == Post::Outcome::kTaken ||
                       posts_[i].outcome == Post::Outcome::kRefused ||
                       posts_[i].outcome == Post::Outcome::kSlowed));
  }
  if (heard) {
    backOffUntil_[r] = -1;
  } else if (posts_.size() > postsBefore) {
    backOffUntil_[r] = LoopOf(road).DueAt();
  }
  for (std::size_t i = postsBefore; i < posts_.size(); ++i) {
    // A slot: the parent judged a post and the relay heard it (a parent that refuses everything
    // gives none).
    judged = judged || (posts_[i].answered && posts_[i].judged &&
                        (posts_[i].outcome == Post::Outcome::kTaken ||
                         posts_[i].outcome == Post::Outcome::kRefused));
  }
  CheckLines(road);
  if (!judged) {
    return;
  }
  // Honest items waited one slot more; those past what is allowed break the promise.
  std::map<AddressNetworks::Network, std::size_t> largest;
  std::size_t refusedNetworks = 0;
  for (const auto& [network, at] : refusedAt_[r]) {
    refusedNetworks += Now() - at <= resendSpacing_ ? 1 : 0;
  }
  // Reports stored before the start are nobody's to the relay: one network, whose refused items
  // are every refused one of them. A slot that parted some of those out is one of the posts that
  // part its refused items out, for each of its other items.
  const auto nobodys = [this](const Item& item) {
    return item.road == Road::kReports && item.answered < runStart_;
  };
  bool partedNobodys = false;
  for (std::size_t i = postsBefore; i < posts_.size(); ++i) {
    if (!posts_[i].answered || posts_[i].outcome != Post::Outcome::kRefused) {
      continue;
    }
    for (const std::uint64_t id : posts_[i].items) {
      const auto found = items_.find(id);
      partedNobodys = partedNobodys || (found != items_.end() && found->second.marked &&
                                        nobodys(found->second));
    }
  }
  // Under a pace the road makes one post a cycle, and its slots are shared between what is held
  // apart and the fresh batches of the other networks, in turn: each post of the held side (the
  // parts, and the turns of the networks held apart) brings one of the other side with it.
  const Post* paced =
      cyclePaced_ && posts_.size() == postsBefore + 1 ? &posts_[postsBefore] : nullptr;
  for (auto& [id, item] : items_) {
    if (item.road != road || !Pending(item) || item.marked || item.wasMarked ||
        item.refusedAlone || item.answered >= cycleStart_) {
      continue;
    }
    if (road == Road::kReports && !item.packed) {
      item.packed = true;  // this cycle packed it; it may go in the next
      continue;
    }
    ++item.waited;
    if (partedNobodys && nobodys(item)) {
      ++item.nobodysParting;
    }
    for (std::size_t i = postsBefore; i < posts_.size(); ++i) {
      if (!nobodys(item) && posts_[i].answered && posts_[i].partOf.contains(item.network)) {
        ++item.ownParting;
        break;
      }
    }
    item.networkRefused = item.networkRefused || RefusedLately(road, item.network);
    const bool lately = item.networkRefused;
    unsigned allowed = 2 + item.revealed + item.nobodysParting;
    if (lately && paced != nullptr) {
      // Its network as the relay tells it: reports stored before the start are all nobody's.
      const bool ofItsNetwork =
          std::any_of(paced->items.begin(), paced->items.end(), [&](std::uint64_t other) {
            const auto found = items_.find(other);
            return found != items_.end() && nobodys(found->second) == nobodys(item) &&
                   (nobodys(item) || found->second.network == item.network);
          });
      if (paced->heldSide) {
        ++item.pacedHeld;
      } else if (!ofItsNetwork) {
        ++item.pacedClean;
      }
    }
    if (lately) {
      // The slots of the other side, one for each the held side had.
      allowed += std::min(item.pacedHeld, item.pacedClean);
      // Parting out the refused, in halves: twice log2 of the most posted together.
      std::size_t most = std::max<std::size_t>(2, item.largestPost);
      for (const auto& [otherId, other] : items_) {
        if (other.road == road && other.network == item.network &&
            (other.marked || other.wasMarked)) {
          most = std::max(most, other.largestPost);
        }
      }
      unsigned log2 = 0;
      while ((std::size_t{1} << log2) < most) {
        ++log2;
      }
      item.refusedNetworks = std::max(item.refusedNetworks, refusedNetworks);
      // Several refused among them: the posts that parted them out, as many as they took.
      allowed += std::max(2 * log2, item.ownParting) +
                 2 * static_cast<unsigned>(item.refusedNetworks);
    }
    if (item.waited > allowed) {
      Break(lately ? "refused" : "clean",
            Name(item) + ", answered 200 at " +
                std::to_string(static_cast<double>(item.answered - start_) / kSec) +
                " s, not taken after " + std::to_string(item.waited) + " slots of its road (" +
                std::to_string(allowed) + " allowed)");
      return;
    }
  }
  // What was posted of each refused item.
  for (auto& [id, item] : items_) {
    if (item.road != road || !item.marked || item.taken != 0) {
      continue;
    }
    unsigned log2 = 0;
    while ((std::size_t{1} << log2) < item.largestPost) {
      ++log2;
    }
    if (item.shared > 3 + 2 * log2) {
      Break("load", Name(item) + " was posted with others " + std::to_string(item.shared) +
                        " times (the most together " + std::to_string(item.largestPost) + ")");
      return;
    }
    if (item.firstAlone >= 0) {
      const Time since = Now() - item.firstAlone;
      // Parted out (again once a fault that refused everything ended), posted once more after a
      // take, then once at each pass over what is set aside (one a spacing, wherever it falls)
      // and each start.
      const unsigned allowedAlone =
          4 + static_cast<unsigned>(since / resendSpacing_) + item.startsSinceAlone;
      if (item.alone > allowedAlone) {
        Break("load", Name(item) + " was posted alone " + std::to_string(item.alone) +
                          " times in " + std::to_string(since / kSec) + " s (" +
                          std::to_string(allowedAlone) + " allowed)");
        return;
      }
    }
  }
}

void Simulation::CheckLines(Road road) {
  const std::vector<std::string> lines = log_.LinesOn(kCriticalChannel);
  log_.Clear();
  for (const std::string& line : lines) {
    Trace("line: " + line);
    if (line.find("kept 1 fast results") != std::string::npos) {
      Break("lines", "\"" + line + "\"");
    }
    if (line.find("they wait for the pace the parent asks") != std::string::npos &&
        relay_->pace.PaceNow() == 0) {
      Break("lines", "said with no pace kept: \"" + line + "\"");
    }
    if (line.find("the batches of other networks go on") != std::string::npos) {
      // The networks the line is about, named or counted ("and N other networks"): those of the
      // items of every post of the road refused since the parent last took one, as the relay
      // tells them apart.
      std::set<AddressNetworks::Network> refused;
      for (const Post& post : posts_) {
        if (post.road != road || post.at < lastTake_[static_cast<int>(road)] ||
            post.outcome != Post::Outcome::kRefused || !post.answered) {
          continue;
        }
        for (const std::uint64_t id : post.items) {
          const auto found = items_.find(id);
          if (found != items_.end() &&
              (road == Road::kFast || found->second.answered >= runStart_)) {
            refused.insert(found->second.network);
          }
        }
      }
      // Said while other networks' items wait past their slots: not so.
      for (const auto& [id, item] : items_) {
        const bool nobodys = item.road == Road::kReports && item.answered < runStart_;
        if (item.road == road && Pending(item) && !item.marked && item.waited > 2 && !nobodys &&
            !refused.contains(item.network)) {
          Break("lines", "said while " + Name(item) + " waited " + std::to_string(item.waited) +
                             " slots: \"" + line + "\"");
        }
      }
    }
  }
}

bool Simulation::ParentFailedLately() {
  const ParentMode mode = Phase().mode;
  if (mode != ParentMode::kTakes && mode != ParentMode::kRateLimits && mode != ParentMode::kSlows) {
    failedAt_ = Now();
  }
  // A road that failed backs off, up to the maximum delay, before it posts again.
  return failedAt_ >= 0 && Now() - failedAt_ <= ForwarderBackOffOf(settings_).maximumDelay + kSec;
}

void Simulation::CheckPace() {
  const Time pace = relay_->pace.PaceNow();
  const Time now = Now();
  const bool failedLately = ParentFailedLately();
  if (pace == 0) {
    paceSince_ = -1;
  } else if (paceSince_ < 0) {
    paceSince_ = now;
  }
  // The pace in force since the last check: a step's posts change it only at its end, and the run
  // steps at each change the time alone makes.
  const Time paceThen = lastPace_ != 0 ? lastPace_ : pace;
  const Time lastCheck = lastPaceCheck_;
  lastPace_ = pace;
  lastPaceCheck_ = now;
  // The slots of a wait from `from`, each the pace then in force and `allowance` (the cycles'
  // spread): a wait under a pace that changed counts each stretch in its own slots.
  const auto slotsOf = [&](SlotWait& wait, Time from, Time allowance) {
    const Time stretch =
        std::max<Time>(0, from != wait.from ? now - from : now - std::max(lastCheck, from));
    if (from != wait.from) {
      wait = {from, 0};
    }
    wait.slots += static_cast<double>(stretch) / static_cast<double>(paceThen + allowance);
    return wait.slots;
  };
  // The earliest a road with items to post was due to post them.
  Time anyWork = -1;
  for (int r = 0; r < 2; ++r) {
    bool work = false;
    for (const auto& [id, item] : items_) {
      // What the parent refused before it was mended waits for its pass over what is set aside.
      if (static_cast<int>(item.road) == r && Pending(item) && !item.marked && !item.wasMarked) {
        work = true;
        break;
      }
    }
    if (!work) {
      workSince_[r] = -1;
      roadWait_[r] = {};
      continue;
    }
    if (workSince_[r] < 0) {
      workSince_[r] = now;
    }
    // A road backing off from the parent's failures waits for no slot until it is due again.
    const Time due = std::max(workSince_[r], backOffUntil_[r]);
    anyWork = anyWork < 0 ? due : std::min(anyWork, due);
    if (pace == 0) {
      roadWait_[r] = {};
      continue;
    }
    const Time from = std::max({due, lastPost_[r], paceSince_, runStart_});
    if (slotsOf(roadWait_[r], from, kSec) > 3 && !failedLately) {
      Break("pace", std::string("the road of ") + RoadName(static_cast<Road>(r)) +
                        " had items to post and posted none for " +
                        std::to_string((now - from) / kSec) + " s under a pace of " +
                        std::to_string(pace / kSec) + " s");
      return;
    }
  }
  // The parent's slots go to the roads with something to post: none goes unused.
  if (pace != 0 && anyWork >= 0) {
    const Time from = std::max({anyWork, lastPost_[0], lastPost_[1], paceSince_, runStart_});
    if (slotsOf(idleWait_, from, 2 * kSec) > 1 && !failedLately) {
      Break("pace", "no post for " + std::to_string((now - from) / kSec) +
                        " s under a pace of " + std::to_string(pace / kSec) +
                        " s while items waited: a slot went unused");
      return;
    }
  } else {
    idleWait_ = {};
  }
  // A pace that a 503 or 408 set ends with a take; one a 429 set halves once the parent went
  // kPaceKept and a pace without asking, and ends below a second.
  if (pace != 0 && lastSlowStatus_ != 0) {
    const Time lastTake = std::max(lastTake_[0], lastTake_[1]);
    if (lastSlowStatus_ != 429 && lastTake > lastSlowDown_ &&
        now - lastSlowDown_ > ParentPace::kPaceKept + 2 * ForwarderBackOffOf(settings_).maximumDelay) {
      Break("pace", "a pace of " + std::to_string(pace / kSec) + " s kept " +
                        std::to_string((now - lastSlowDown_) / kSec) +
                        " s after the parent last asked, and it took a post since");
    }
    if (lastSlowStatus_ == 429) {
      Time most = ForwarderBackOffOf(settings_).maximumDelay;
      Time end = lastSlowDown_ + most + ParentPace::kPaceKept;
      for (Time halved = most; halved >= ParentPace::kLeastPace; halved /= 2) {
        end += ParentPace::kPaceKept;
      }
      if (now > end + kSec) {
        Break("pace", "a pace of " + std::to_string(pace / kSec) + " s kept " +
                          std::to_string((now - lastSlowDown_) / kSec) +
                          " s after the parent last asked");
      }
    }
  }
}

RoadSimulationResult Simulation::Run() {
  start_ = Now();
  Start();
  const Time end = start_ + scenario_.duration;
  // Past the scenario the parent is mended: it takes everything, and the roads drain.
  const Time drainEnd = end + 3 * resendSpacing_ + 40 * ParentPace::kPaceKept / 4;
  while (result_.passed) {
    Time now = Now();
    if (!mended_ && now >= end) {
      mended_ = true;
      for (auto& [id, item] : items_) {
        item.wasMarked = item.marked;
        item.marked = false;
      }
      Trace("the parent is mended; the clients stop");
    }
    if (mended_) {
      bool pending = false;
      for (const auto& [id, item] : items_) {
        pending = pending || Pending(item);
      }
      if (!pending || now >= drainEnd) {
        break;
      }
    }
    // The next event.
    Time next = mended_ ? drainEnd : end;
    if (!mended_) {
      for (const Client& client : clients_) {
        if (client.next < client.plan.until) {
          next = std::min(next, start_ + client.next);
        }
      }
      if (restart_ < scenario_.restarts.size()) {
        next = std::min(next, start_ + scenario_.restarts[restart_].at);
      }
    }
    // A pace halved or ended by time alone: the checks count each stretch in its own slots.
    next = std::min({next, wakeAt_[0], wakeAt_[1], relay_->pace.PaceChangesAt()});
    if (next > now) {
      clock_.AdvanceTo(next);
      now = next;
      spins_ = 0;
    } else if (++spins_ > 2000) {
      Break("pace", "the forwarders cycle without end at one instant");
      break;
    }
    if (!mended_ && restart_ < scenario_.restarts.size() &&
        start_ + scenario_.restarts[restart_].at <= now) {
      StopRelay(scenario_.restarts[restart_].clean);
      ++restart_;
      Start();
      continue;
    }
    if (!mended_) {
      woken_ = false;
      for (std::size_t i = 0; i < clients_.size(); ++i) {
        Client& client = clients_[i];
        while (client.next < client.plan.until && start_ + client.next <= now) {
          ClientPosts(client, i);
          client.next += client.plan.every;
        }
      }
      CheckDoor();
      if (woken_) {
        wakeAt_[0] = relay_->reports.NextCycleAt();  // its thread woke, and looks again
      }
    }
    // A road's thread whose wait ended looks again, and runs a cycle when it is due; the earlier
    // first.
    const int first = wakeAt_[1] < wakeAt_[0] ? 1 : 0;
    for (const int r : {first, 1 - first}) {
      if (result_.passed && wakeAt_[r] <= Now()) {
        wakeAt_[r] = LoopOf(static_cast<Road>(r)).NextCycleAt();
        if (wakeAt_[r] <= Now()) {
          RunRoad(static_cast<Road>(r));
        }
      }
    }
    if (result_.passed) {
      CheckPace();
    }
  }
  if (result_.passed) {
    for (const auto& [id, item] : items_) {
      if (item.taken == 0 && !item.mayBeLost) {
        Break("once", Name(item) + ", answered 200 at " +
                          std::to_string(static_cast<double>(item.answered - start_) / kSec) +
                          " s, never reached the parent");
        break;
      }
    }
  }
  result_.seconds = (Now() - start_) / kSec;
  return result_;
}

}  // namespace

std::vector<std::string> RoadScenarioNames() {
  std::vector<std::string> names;
  for (const Scenario& scenario : NamedScenarios()) {
    names.push_back(scenario.name);
  }
  return names;
}

RoadSimulationResult RunRoadSimulation(const RoadSimulationOptions& options) {
  Scenario scenario;
  if (options.scenario.empty()) {
    scenario = MixOf(options.seed);
  } else {
    bool found = false;
    for (const Scenario& named : NamedScenarios()) {
      if (named.name == options.scenario) {
        scenario = named;
        found = true;
      }
    }
    if (!found) {
      RoadSimulationResult unknown;
      unknown.seed = options.seed;
      unknown.scenario = options.scenario;
      unknown.passed = false;
      unknown.broken = "no such scenario";
      return unknown;
    }
  }
  try {
    Simulation simulation(std::move(scenario), options.seed, options.trace);
    return simulation.Run();
  } catch (const std::exception& failure) {
    RoadSimulationResult failed;
    failed.seed = options.seed;
    failed.scenario = options.scenario.empty() ? "mix" : options.scenario;
    failed.passed = false;
    failed.broken = std::string("the run failed: ") + failure.what();
    return failed;
  }
}

std::string Described(const RoadSimulationResult& result) {
  std::ostringstream text;
  text << "seed " << result.seed << " (" << result.scenario << "): "
       << (result.passed ? "passed" : "broken: " + result.broken) << " [" << result.seconds
       << " s simulated, " << result.posts << " posts, " << result.answered << " answered 200, "
       << result.taken << " taken]";
  return text.str();
}

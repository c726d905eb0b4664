#pragma once

// Recording fakes of everything the agent model reaches, for unit tests.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <deque>

#include "Platform/CredentialStore.h"
#include "Platform/Fake/FakeLoginItem.h"
#include "VorlanAgent/Service/HttpTransport.h"
#include "VorlanAgent/Model/AgentModel.h"
#include "VorlanAgent/Session/WebRTCSessionPort.h"
#include "VorlanCore/ManualExecutor.h"

namespace vorlan::fakes {

// Every fake appends what it was asked to one shared journal, so tests can check order.
using Journal = std::vector<std::string>;

// Keeps secrets in a map keyed by service and account, in that order. Tests may edit the map
// directly, which bypasses the failure switches and the read count.
class MemoryCredentialStore final : public platform::CredentialStore {
 public:
  std::optional<std::string> read(const std::string& s, const std::string& a) override {
    // Counted before the failure check, so failed attempts show up as well.
    ++reads;
    // The caller gets the same answer as for an item that does not exist.
    if (failReads) return std::nullopt;
    auto it = items.find({s, a});
    return it == items.end() ? std::nullopt : std::optional(it->second);
  }
  bool write(const std::string& s, const std::string& a, const std::string& v) override {
    // A refused write leaves any earlier value in place.
    if (failWrites) return false;
    items[{s, a}] = v;
    return true;
  }
  // True only if there was something to remove; failWrites has no effect here.
  bool remove(const std::string& s, const std::string& a) override { return items.erase({s, a}) > 0; }
  std::string backendName() const override { return "memory"; }

  std::map<std::pair<std::string, std::string>, std::string> items;
  int reads = 0;
  bool failReads = false;
  bool failWrites = false;
};

// Sends nothing and never answers. Settings, connects, sleep and wake are journaled; disconnects,
// messages, access states and heartbeats are not, so a test must look at their own fields.
class FakeSignaling final : public SignalingPort {
 public:
  explicit FakeSignaling(Journal& j) : journal(j) {}
  void setRemoteAccessPaused(bool p) override {
    paused = p;
    journal.push_back("signaling.paused");
  }
  void setPermissions(bool s, bool i) override {
    screen = s;
    input = i;
    journal.push_back("signaling.permissions");
  }
  // Keeps just the latest id, and clearing it stores an empty optional.
  void setActiveSessionID(std::optional<std::string> id) override { activeSessionID = id; }
  void connect(const std::string& id, const std::string& token) override {
    connects.push_back({id, token});
    journal.push_back("signaling.connect");
  }
  void disconnect() override { ++disconnects; }
  void send(const json::Value& o) override { sent.push_back(o); }
  void sendAccessState() override { ++accessStates; }
  void heartbeat() override { ++heartbeats; }
  void sleep() override { journal.push_back("signaling.sleep"); }
  void wake() override { journal.push_back("signaling.wake"); }

  Journal& journal;
  bool paused = false, screen = false, input = false;
  std::optional<std::string> activeSessionID;
  std::vector<std::pair<std::string, std::string>> connects;
  std::vector<json::Value> sent;
  int disconnects = 0, accessStates = 0, heartbeats = 0;
};

// Records requests without working out their effect: pausing or changing the mode leaves state_
// alone, so a test that needs another reachability sets it itself.
class FakePower final : public PowerControl {
 public:
  explicit FakePower(Journal& j) : journal(j) {}
  ReachableMode mode() const override { return mode_; }
  void setMode(ReachableMode m) override {
    mode_ = m;
    journal.push_back("power.setMode");
  }
  Reachability state() const override { return state_; }
  void setPaused(bool p) override {
    paused = p;
    journal.push_back("power.paused");
  }
  void setEnrolled(bool e) override {
    enrolled = e;
    journal.push_back("power.enrolled");
  }
  void update() override {
    ++updates;
    journal.push_back("power.update");
  }
  void sessionStarted() override { journal.push_back("power.sessionStarted"); }
  // Leaves no trace, so the journal shows sessions starting but not ending.
  void sessionEnded() override {}

  Journal& journal;
  ReachableMode mode_ = ReachableMode::off;
  Reachability state_;
  bool paused = false, enrolled = false;
  int updates = 0;
};

// Starting or checking does not move state_; tests set the state, version and channel that the
// model is to see.
class FakeUpdater final : public UpdaterControl {
 public:
  explicit FakeUpdater(Journal& j) : journal(j) {}
  void start() override { journal.push_back("updater.start"); }
  // The text is fixed, whatever state_ holds.
  std::string summary() const override {
    return "The update didn't finish. Vorlan went back to the previous version.";
  }
  void check() override {
    ++checks;
    journal.push_back("updater.check");
  }
  UpdaterState state() const override { return state_; }
  std::string version() const override { return version_; }
  bool isEnabled() const override { return enabled; }
  std::optional<std::string> channelDirectory() const override { return channel; }
  Journal& journal;
  UpdaterState state_;
  std::string version_ = "unknown";
  bool enabled = false;
  std::optional<std::string> channel;
  int checks = 0;
};

// Stores the model's handlers so a test can fire an event by calling the field, for example
// willSleep(). A field is empty until the model registers, and calling it then throws; a second
// registration replaces the first.
class FakeEvents final : public SystemEvents {
 public:
  explicit FakeEvents(Journal& j) : journal(j) {}
  void onWillTerminate(std::function<void()> h) override {
    terminate = std::move(h);
    journal.push_back("observe.terminate");
  }
  void onTerminationSignal(std::function<void()> h) override {
    sigterm = std::move(h);
    journal.push_back("observe.sigterm");
  }
  void onWillSleep(std::function<void()> h) override {
    willSleep = std::move(h);
    journal.push_back("observe.sleep");
  }
  void onDidWake(std::function<void()> h) override {
    didWake = std::move(h);
    journal.push_back("observe.wake");
  }
  // Only counts the request; the stored terminate handler is not run.
  void requestTerminate() override { ++terminateRequests; }
  Journal& journal;
  std::function<void()> terminate, sigterm, willSleep, didWake;
  int terminateRequests = 0;
};

// Answers requests from a script, in order, on the executor's next turn; records each request.
class FakeHttpTransport final : public HttpTransport {
 public:
  explicit FakeHttpTransport(Executor& e) : executor(e) {}
  // Takes the reply when the request is sent, not when it is delivered. With 200 and 404 scripted,
  // the first request gets 200 and the second 404, even if the first is cancelled meanwhile.
  // Cancellation is checked at delivery and suppresses the completion, but the reply is used up.
  void send(HttpRequest request, TaskHandle cancelled, Completion completion) override {
    requests.push_back(request);
    HttpResult result;
    if (script.empty()) {
      // An unexpected request fails like a transport error instead of leaving the caller waiting.
      result.error = "no scripted reply";
    } else {
      result = script.front();
      script.pop_front();
    }
    if (hold) {
      held.push_back([cancelled, completion, result] {
        if (!cancelled.isCancelled()) completion(result);
      });
      return;
    }
    // Posted so that the completion never runs inside send(), before the caller has finished its
    // own step.
    executor.post([cancelled, completion, result] {
      if (!cancelled.isCancelled()) completion(result);
    });
  }
  // Any status counts as a response with no transport error, including 500; use failTransport()
  // for a request that got no response.
  void reply(int status, std::string body = "") {
    script.push_back({HttpResponse{status, std::move(body)}, ""});
  }
  void failTransport(std::string error) { script.push_back({std::nullopt, std::move(error)}); }
  void releaseHeld() {
    // Moved out first because a completion may send another request while hold is still set. That
    // one lands in the emptied list and waits for the next release, instead of growing the vector
    // being looped over.
    auto h = std::move(held);
    held.clear();
    for (auto& f : h) f();
  }

  Executor& executor;
  std::deque<HttpResult> script;
  std::vector<HttpRequest> requests;
  bool hold = false;  // keep completions until releaseHeld(), to act in between
  std::vector<std::function<void()>> held;
};

// A remote session that records what the model asks of it; tests call its callbacks as the
// session would.
class FakeSession final : public WebRTCSessionPort {
 public:
  // Keeps the servers and surface as the model passed them, for tests to compare. Starting and
  // stopping only leave a record.
  FakeSession(Journal& j, json::Value servers, json::Value viewerSurface)
      : journal(j), iceServers(std::move(servers)), surface(std::move(viewerSurface)) {}
  void start() override {
    ++starts;
    journal.push_back("session.start");
  }
  void stop() override {
    ++stops;
    journal.push_back("session.stop");
  }
  void handleSignal(const json::Value& message) override { signals.push_back(message); }

  Journal& journal;
  json::Value iceServers, surface;
  int starts = 0, stops = 0;
  std::vector<json::Value> signals;
};

// A model over fakes; fields are public so tests can reach into each fake.
struct ModelHarness {
  // Declared first, and the model last: members are destroyed in reverse order, so the fakes
  // holding a reference to the journal, and the model using them, go before it.
  Journal journal;
  ManualExecutor executor;
  MemorySettingsStore settings;
  std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
  KeychainStore keychain{credentials};
  FakeEvents events{journal};
  // These three stay null until the model calls the matching factory. The model owns the objects,
  // so the pointers are good only as long as it keeps them.
  FakeSignaling* signaling = nullptr;
  FakePower* power = nullptr;
  FakeUpdater* updater = nullptr;
  // Registered unless a test says otherwise.
  platform::FakeLoginItem loginItem = [] {
    platform::FakeLoginItem item;
    item.current = platform::LoginItem::Status::enabled;
    return item;
  }();
  bool relaunchStarts = true;
  int relaunches = 0;
  int loginItemsOpened = 0;
  // Read at every query, so a test can flip them while the model is running.
  bool screen = true, accessibility = true;
  // Copied into the dependencies by make(), so it must be set before that call.
  bool afterRollback = false;
  std::vector<std::string> openedURLs;
  std::shared_ptr<FakeHttpTransport> http = std::make_shared<FakeHttpTransport>(executor);
  int activations = 0;
  std::vector<std::shared_ptr<FakeSession>> sessions;  // every session made, oldest first
  std::unique_ptr<AgentModel> model;

  // Stores the id in the settings and the token under that same id, as the two must match. It
  // writes to the map directly, so it works even with failWrites set.
  void enroll(const std::string& id = "dev-1", const std::string& token = "tok-1") {
    settings.setString(SettingsKeys::deviceID, id);
    credentials->items[{KeychainStore::deviceService, id}] = token;
  }

  // The factories capture this harness, so it must stay at the same address once this has run.
  AgentModel& make() {
    AgentModel::Dependencies d;
    d.executor = &executor;
    // The executor doubles as the clock, so the test controls time and callbacks from one object.
    d.clock = &executor;
    d.settings = &settings;
    d.keychain = &keychain;
    d.events = &events;
    d.serverURL = *Url::parse("https://localhost:8443");
    d.localHostName = [] { return std::optional<std::string>("test-host"); };
    d.makePower = [this] {
      journal.push_back("create.power");
      auto p = std::make_unique<FakePower>(journal);
      // The raw pointer is taken before ownership passes to the model; the updater and signaling
      // factories do likewise.
      power = p.get();
      return p;
    };
    d.makeUpdater = [this] {
      journal.push_back("create.updater");
      auto u = std::make_unique<FakeUpdater>(journal);
      updater = u.get();
      return u;
    };
    d.beginActivity = [this](const std::string& reason) { journal.push_back("activity:" + reason); };
    d.makeSignaling = [this] {
      journal.push_back("create.signaling");
      auto s = std::make_unique<FakeSignaling>(journal);
      signaling = s.get();
      return s;
    };
    d.appURL = *Url::parse("https://localhost:8444");
    d.makeEnrollment = [this](const Url& base) {
      journal.push_back("create.enrollment:" + base.toString());
      // Every enrollment client shares one transport, so scripted replies and recorded requests
      // form a single sequence across them.
      return std::make_unique<EnrollmentClient>(executor, executor, base, http);
    };
    d.activateMainWindow = [this] { ++activations; };
    d.screenPermission = [this] {
      journal.push_back("read.screen");
      return screen;
    };
    d.accessibilityPermission = [this] {
      journal.push_back("read.accessibility");
      return accessibility;
    };
    d.openURL = [this](const std::string& url) { openedURLs.push_back(url); };
    d.openAtLoginStatus = [this] {
      journal.push_back("read.openAtLogin");
      // The cast goes by numeric value, so both enums must keep their statuses in the same order.
      return static_cast<LoginItemStatus>(loginItem.status());
    };
    d.setLoginItem = [this](bool enabled) { return enabled ? loginItem.add() : loginItem.remove(); };
    d.openLoginItemsSettings = [this] { ++loginItemsOpened; };
    d.relaunch = [this] {
      ++relaunches;
      return relaunchStarts;
    };
    d.regionName = [](const std::string& code) -> std::optional<std::string> {
      // "DE" gives a name and any other code gives none, which lets tests cover both cases.
      if (code == "DE") return "Germany";
      return std::nullopt;
    };
    d.makeSession = [this](const json::Value& servers, const json::Value& surface) {
      journal.push_back("create.session");
      auto s = std::make_shared<FakeSession>(journal, servers, surface);
      // Shares ownership with the model, so a session can still be examined after the model has
      // let go of it.
      sessions.push_back(s);
      return s;
    };
    d.launchedAfterRollback = afterRollback;
    // On a second call the new model is constructed before the old one is destroyed, and both
    // write to the same journal.
    model = std::make_unique<AgentModel>(std::move(d));
    return *model;
  }
};

}  // namespace vorlan::fakes

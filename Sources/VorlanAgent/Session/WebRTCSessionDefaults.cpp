/*
 * Connects a session to the host's actual services. makeWebRTCSession() fills every dependency
 * with an adapter or a small function, converts the ICE servers and passes the result to
 * WebRTCSession::create(). Calls from the session go through the adapters to the concrete objects,
 * and events come back through hooks that are detached when an adapter is destroyed. Capture
 * events arrive on the source's threads and pass a lock for that reason, while input events need
 * none.
 */
#include "VorlanAgent/Session/WebRTCSessionDefaults.h"

#include <sys/utsname.h>

#include <cmath>
#include <cstdio>
#include <mutex>

#include "VorlanAgent/Media/MatchedDisplay.h"
#include "VorlanAgent/Media/ScreenCaptureSource.h"
#include "VorlanAgent/Session/HostVideoCapabilities.h"
#include "VorlanAgent/Session/IceServerPayload.h"
#include "VorlanAgent/Session/InputController.h"
#include "VorlanAgent/Session/ViewerSurface.h"
#include "VorlanBuildSettings.h"
#include "VorlanCore/WorkerQueue.h"

// The session's seams filled with the real components: the capture source (its blocking
// operations moved off the main thread), the input controller, the display checks and the
// matched display's host program.

namespace vorlan {

namespace {

// Translates the viewer's JSON surface into the capture source's own type, naming each fit mode so
// that the two enumerations need not share an order or values.
ScreenCaptureSource::Surface captureSurface(const json::Value& surface) {
  ViewerSurface viewer(surface);
  ScreenCaptureSource::Surface out;
  out.width = viewer.width;
  out.height = viewer.height;
  switch (viewer.fitMode) {
    case ViewerSurface::FitMode::fit:
      out.fitMode = ScreenCaptureSource::FitMode::fit;
      break;
    case ViewerSurface::FitMode::fill:
      out.fitMode = ScreenCaptureSource::FitMode::fill;
      break;
    case ViewerSurface::FitMode::native:
      out.fitMode = ScreenCaptureSource::FitMode::native;
      break;
  }
  return out;
}

// Hands the source's callbacks to the adapter while it exists.
struct Relay {
  // Guards owner, and stays locked for as long as a callback runs.
  std::mutex mutex;
  SessionCapture* owner = nullptr;
  template <class F>
  void with(F f) {
    // Holding the lock during f, and not just for the check, makes the adapter's destructor wait
    // for a callback in progress. The mutex is not recursive, so f must neither destroy the
    // adapter nor raise another relayed event on the same thread; the session's callbacks only
    // post a task.
    std::lock_guard lock(mutex);
    if (owner) f(*owner);
  }
};

// Lets the session drive a ScreenCaptureSource without blocking. Jobs capture the source by
// shared_ptr and never the adapter, so they do not depend on the adapter's lifetime.
class CaptureAdapter final : public SessionCapture {
 public:
  explicit CaptureAdapter(std::shared_ptr<ScreenCaptureSource> source)
      : source_(std::move(source)), relay_(std::make_shared<Relay>()) {
    relay_->owner = this;
    // The source calls these on its own threads, possibly while the adapter goes away: each
    // reaches the session's callback only while the adapter still exists.
    source_->onActivity = [relay = relay_](double ratio) {
      relay->with([&](SessionCapture& c) {
        // The session installs its callbacks after the adapter is built, so this one can still be
        // empty when the first event comes.
        if (c.onActivity) c.onActivity(ratio);
      });
    };
    source_->onDimensions = [relay = relay_](int w, int h) {
      relay->with([&](SessionCapture& c) {
        if (c.onDimensions) c.onDimensions(w, h);
      });
    };
    source_->onError = [relay = relay_](const CaptureFailure& failure) {
      relay->with([&](SessionCapture& c) {
        if (c.onError) c.onError(failure);
      });
    };
    source_->onHealth = [relay = relay_](const std::string& word) {
      relay->with([&](SessionCapture& c) {
        if (c.onHealth) c.onHealth(word);
      });
    };
  }
  // Detaches first and stops second, so events raised by stopping no longer reach the session. The
  // lock is released before stop(), because a callback fired from within it would need the same
  // mutex.
  ~CaptureAdapter() override {
    {
      std::lock_guard lock(relay_->mutex);
      relay_->owner = nullptr;
    }
    source_->stop();
  }

  // Everything the job needs is copied on the calling thread: the converted surface and the
  // matched display's ID and geometry. The job therefore uses neither the caller's JSON reference
  // nor the display host. `done` runs on the worker, so a caller that touches session state has to
  // return to the main thread first.
  void prepare(const json::Value& surface, std::shared_ptr<MatchedDisplay> matched, Done done) override {
    std::optional<ScreenCaptureSource::MatchedTarget> target;
    if (matched) target = ScreenCaptureSource::MatchedTarget{matched->displayID(), matched->geometry()};
    worker_.post([source = source_, wanted = captureSurface(surface), target, done] {
      done(source->prepare(wanted, target));
    });
  }
  void startPrepared(Done done) override {
    worker_.post([source = source_, done] { done(source->startPrepared()); });
  }
  // `done` is called on the worker once the source's suspend() has returned.
  void suspend(std::function<void()> done) override {
    worker_.post([source = source_, done] {
      source->suspend();
      done();
    });
  }
  // The setters go straight to the source on the calling thread and can overlap with a job on the
  // worker.
  void setPaused(bool paused) override { source_->setPaused(paused); }
  void setFullChroma(bool fullChroma) override { source_->setFullChroma(fullChroma); }
  void setShowsCursor(bool shows) override { source_->setShowsCursor(shows); }
  void setOutputFormat(int width, int height, int fps, bool enforceDimensions) override {
    source_->setOutputFormat(width, height, fps, enforceDimensions);
  }
  // Not queued, so a stop does not have to wait its turn behind a preparation.
  void stop() override { source_->stop(); }
  std::optional<SelectedDisplay> selectedDisplay() const override { return source_->selectedDisplay(); }
  std::pair<int, int> nativeSize() const override {
    return {source_->nativeWidth(), source_->nativeHeight()};
  }
  json::Value measurementSnapshot(double nowMs) const override {
    return source_->measurement()->snapshot(nowMs);
  }
  // Takes the size from the measurement snapshot, which expects uptime in milliseconds: 12.5
  // seconds become 12500. The result is absent until the snapshot holds both width and height.
  std::optional<std::pair<int, int>> captureSize() const override {
    auto snapshot = source_->measurement()->snapshot(SystemClock::shared().uptimeSeconds() * 1000.0);
    auto width = json::integer(snapshot, "captureWidth");
    auto height = json::integer(snapshot, "captureHeight");
    if (!width || !height) return std::nullopt;
    return std::make_pair(static_cast<int>(*width), static_cast<int>(*height));
  }

 private:
  std::shared_ptr<ScreenCaptureSource> source_;
  std::shared_ptr<Relay> relay_;
  // Declared last: released first, so no job starts once the adapter is going away.
  WorkerQueue worker_{"vorlan.capture.prep"};
};

// Forwards the session's input calls to the controller. The hook below uses a plain `this` without
// a lock, which relies on the controller calling it on the main thread.
class InputAdapter final : public SessionInput {
 public:
  explicit InputAdapter(std::shared_ptr<InputController> controller) : controller_(std::move(controller)) {
    controller_->onDisplayChanged = [this] {
      // Looked up at call time, so the session can set or clear its callback after the adapter is
      // built.
      if (onDisplayChanged) onDisplayChanged();
    };
  }
  // The controller is shared and may live longer, so the hook that points at this adapter must go.
  ~InputAdapter() override { controller_->onDisplayChanged = nullptr; }

  void setActive(bool active) override { controller_->setActive(active); }
  void handle(const json::Value& message) override { controller_->handle(message); }
  void releaseAll() override { controller_->releaseAll(); }
  bool hasHeldButtons() const override { return !controller_->heldButtons().empty(); }
  void setSelectedDisplay(const SelectedDisplay& display) override {
    controller_->setSelectedDisplay(display);
  }
  bool permissionCheck() const override { return controller_->permissionCheck(); }
  void readClipboard(std::function<void(std::optional<std::string>)> completion) override {
    controller_->readClipboard(std::move(completion));
  }
  void performClipboardShortcut(bool cut,
                                std::function<void(std::optional<std::string>)> completion) override {
    controller_->performClipboardShortcut(cut, std::move(completion));
  }
  void takeClipboardBaseline() override { controller_->takeClipboardBaseline(); }
  std::optional<std::string> takeClipboardChange() override { return controller_->takeClipboardChange(); }

 private:
  std::shared_ptr<InputController> controller_;
};

// A running display host as the session sees it.
class HostMatchedDisplay final : public MatchedDisplay {
 public:
  explicit HostMatchedDisplay(std::shared_ptr<MatchedDisplayHost> host) : host_(std::move(host)) {}
  MatchedDisplayGeometry geometry() const override { return host_->geometry(); }
  std::uint32_t displayID() const override { return host_->displayID(); }
  void waitUntilMain(std::chrono::milliseconds timeout, std::function<void()> done) override {
    host_->waitUntilMain(timeout, std::move(done));
  }
  void stop(std::function<void()> done) override { host_->stop(std::move(done)); }

 private:
  std::shared_ptr<MatchedDisplayHost> host_;
};

// The viewer's wish read from its surface, and display hosts started on the X displays.
class HostMatchedDisplays final : public MatchedDisplays {
 public:
  explicit HostMatchedDisplays(std::shared_ptr<platform::Displays> displays)
      : displays_(std::move(displays)) {}
  // Says whether the viewer wants a matched display and, if it gave both CSS dimensions, which
  // geometry suits it. Matched mode with a width but no height gives `matched` true and an empty
  // geometry, so callers must treat the two separately.
  Request request(const json::Value& surface) const override {
    ViewerSurface viewer(surface);
    Request request{viewer.displayMode == DisplayMode::matched, std::nullopt};
    if (request.matched && viewer.cssWidth && viewer.cssHeight)
      request.geometry =
          MatchedDisplayGeometry::forViewer(*viewer.cssWidth, *viewer.cssHeight, viewer.devicePixelRatio);
    return request;
  }
  // Starts a host and turns its outcome into the session's terms: either a display and no failure,
  // or no display and a reason.
  void start(const MatchedDisplayGeometry& geometry, const std::optional<std::string>& helper,
             std::chrono::milliseconds timeout, std::function<void(StartResult)> done) override {
    MatchedDisplayHost::start(
        geometry, helper, timeout, displays_, [done](MatchedDisplayHost::Result result) {
          if (!result.host) {
            // Only `unsupported` keeps its meaning; every other host error is reported as
            // `failed`.
            done({nullptr, result.error == MatchedDisplayError::unsupported ? MatchedFailure::unsupported
                                                                            : MatchedFailure::failed});
            return;
          }
          done({std::make_shared<HostMatchedDisplay>(std::move(result.host)), std::nullopt});
        });
  }

 private:
  std::shared_ptr<platform::Displays> displays_;
};

// Compares the display chosen earlier with a new snapshot of the same ID and the list of displays
// now online. An empty result means that it can still be captured as before.
std::optional<CaptureError> configurationError(const platform::Displays& displays, const SelectedDisplay& d) {
  std::optional<MatchedDisplayGeometry> geometry;
  // For a virtual display the expected geometry is rebuilt from the stored selection, so the new
  // snapshot is taken on the same terms.
  if (d.isVirtual) {
    // More than 1.5 pixels per unit of width counts as high density: 2880 pixels over a width of
    // 1440 give 2.0 and true, 2160 over 1440 give exactly 1.5 and false. The first test avoids
    // dividing by zero.
    const bool hiDPI = d.bounds.width > 0 && double(d.pixelWidth) / d.bounds.width > 1.5;
    geometry = MatchedDisplayGeometry{int(d.pixelWidth), int(d.pixelHeight), hiDPI};
  }
  auto fresh = SelectedDisplay::snapshot(displays, d.id, std::nullopt, geometry);
  return d.configurationError(SelectedDisplay::onlineDisplayIDs(displays), fresh);
}

// The system's name and kernel version as major.minor.patch (missing parts 0), and the
// processor architecture, as the kernel reports them.
std::pair<std::string, std::string> hostSystem() {
  struct utsname names {};
  if (::uname(&names) != 0) return {"unknown", "unknown"};
  int major = 0, minor = 0, patch = 0;
  // Parsing stops at the first part that does not fit, and the rest keep their 0: "6.8-rc1"
  // becomes 6.8.0. A suffix after the third number is ignored.
  std::sscanf(names.release, "%d.%d.%d", &major, &minor, &patch);
  return {std::string(names.sysname) + " " + std::to_string(major) + "." + std::to_string(minor) + "." +
              std::to_string(patch),
          names.machine};
}

}  // namespace

// Builds a session that is wired but not started; the caller still has to set its callbacks and
// call start(). The functions below copy the shared pointers they need, so `services` itself may
// go away afterwards. The executor and clock are plain pointers: they must outlive the session,
// and the executor must not be null because it is dereferenced here.
std::shared_ptr<WebRTCSession> makeWebRTCSession(const SessionServices& services,
                                                 const json::Value& iceServers, const json::Value& surface) {
  WebRTCSession::Dependencies d;
  d.executor = services.executor;
  d.clock = services.clock;
  d.makeFactory = services.makeFactory;
  // Both providers are optional; without them the encoder factory gets a null default factory and
  // an empty profile set.
  d.encoders = std::make_shared<ScreenVideoEncoderFactory>(
      services.makeDefaultEncoders ? services.makeDefaultEncoders() : nullptr,
      services.hardwareProfiles ? services.hardwareProfiles() : std::set<std::string>{});

  auto displays = services.displays;
  auto grabber = services.grabber;
  Clock* clock = services.clock;
  d.makeCapture = [displays, grabber,
                   clock](std::shared_ptr<rtc::VideoSource> source) -> std::shared_ptr<SessionCapture> {
    ScreenCaptureSource::Services media;
    media.displays = displays;
    media.grabber = grabber;
    // With no clock given, the capture services keep the one they start with.
    if (clock) media.clock = clock;
    return std::make_shared<CaptureAdapter>(ScreenCaptureSource::create(std::move(source), std::move(media)));
  };
  d.input = std::make_shared<InputAdapter>(InputController::makeDefault(
      services.injector, services.clipboard, services.displays, *services.executor));
  d.displays.configurationError = [displays](const SelectedDisplay& display) -> std::optional<CaptureError> {
    // Without display access no selection can be confirmed, so this counts as having no display.
    if (!displays) return CaptureError::noDisplay;
    return configurationError(*displays, display);
  };
  // Copies the check as it stands now, so it must come after the assignment above; placed earlier
  // it would hold an empty function. The copy also stays valid when `d` is moved into the session.
  d.displays.isCurrent = [check = d.displays.configurationError](const SelectedDisplay& display) {
    return !check(display);
  };
  // Counts online displays except virtual ones: two monitors and one virtual display give 2. An ID
  // whose details cannot be read, for instance because it was unplugged after the listing, is
  // skipped.
  d.displays.physicalDisplayCount = [displays] {
    int count = 0;
    if (!displays) return count;
    for (auto id : displays->onlineDisplayIDs()) {
      auto info = displays->display(id);
      if (info && info->vendor != platform::kVirtualDisplayVendor) ++count;
    }
    return count;
  };
  d.pointerLocation = [grabber]() -> std::optional<std::pair<double, double>> {
    // A missing grabber is treated like a position that cannot be read.
    auto position = grabber ? grabber->pointerPosition() : std::nullopt;
    if (!position) return std::nullopt;
    return std::pair<double, double>(position->first, position->second);
  };
  d.cursorShape = [images = services.cursorImages]() -> std::optional<CursorShape> {
    if (!images) return std::nullopt;
    return CursorShape::current(*images);
  };
  d.transferDirectory = services.transferDirectory;
  d.downloadsFolder = services.downloadsFolder;
  d.fileChooser = services.fileChooser;
  d.bringToFront = services.bringToFront;
  d.matchedDisplays = std::make_shared<HostMatchedDisplays>(displays);
  d.hostCapabilities = [](int width, int height, const std::vector<rtc::VideoCodec>& codecs, int budget) {
    return HostVideoCapabilities::payload(width, height, codecs, json::Value(budget));
  };
  // The setting is read once while the session is being built, so a later change affects new
  // sessions only. If there is no reader, a default JSON value is passed on.
  d.softwareEncodingBudget = HostVideoCapabilities::softwareEncodeMaxPixels(
      services.softwareEncodeSetting ? services.softwareEncodeSetting() : json::Value());

  std::tie(d.hostOS, d.hostArchitecture) = hostSystem();
  d.agentVersion = build::kVersion;

  std::vector<rtc::IceServer> servers;
  // The session's own server type is filled from the parsed entries. If none come out, the
  // relay-only policy set in start() leaves the peer without a route.
  for (auto& server : IceServerPayload::parse(iceServers)) servers.push_back(server.iceServer());
  return WebRTCSession::create(std::move(d), std::move(servers), surface, services.matchedDisplayHelper);
}

}  // namespace vorlan

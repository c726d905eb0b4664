#include "WebRTC/GStreamer/GstPeerConnectionFactory.h"

#include <gst/gst.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <openssl/crypto.h>
#include <pthread.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "VorlanCore/Log.h"
#include "WebRTC/GStreamer/FieldTrials.h"
#include "WebRTC/GStreamer/GstPeerConnection.h"
#include "WebRTC/GStreamer/SctpTimerTicks.h"

namespace vorlan::rtc {

namespace {

// The thread making the process's DTLS certificate. Never destroyed: the exit handler below
// joins it, not a static destructor.
struct KeyThread {
  std::mutex mutex;
  std::thread thread;
};
KeyThread& keyThread() {
  static auto* holder = new KeyThread;
  return *holder;
}

void joinKeyThread() {
  std::thread thread;
  {
    std::lock_guard lock(keyThread().mutex);
    thread = std::move(keyThread().thread);
  }
  if (thread.joinable()) thread.join();
}

bool initializeGStreamer() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
#if defined(__GLIBC__)
    // Every session starts its own encoder, pacer, teardown and GStreamer streaming threads,
    // and glibc gives threads arenas of their own (up to eight per core): what a session
    // frees stays behind in arenas no later thread reuses, so the idle process grew by
    // megabytes per session without a plateau. A few shared arenas let freed memory be used
    // again and trimmed.
    mallopt(M_ARENA_MAX, 4);
#endif
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      log(std::string("Vorlan WebRTC: GStreamer did not start: ") + (error ? error->message : "unknown"));
      if (error) g_error_free(error);
      return;
    }
    ready = true;
    for (const char* name : {"webrtcbin", "nicesrc", "dtlssrtpenc", "sctpenc", "rtph264pay", "rtpvp8pay",
                             "rtpvp9pay", "appsrc"}) {
      GstElementFactory* factory = gst_element_factory_find(name);
      if (!factory)
        log(std::string("Vorlan WebRTC: GStreamer element missing: ") + name);
      else
        gst_object_unref(factory);
    }
    if (sctpTimerTicks() == SctpTimerTicks::notBound)
      log("Vorlan WebRTC: the SCTP timer wakes every 10 ms: this program does not export its nanosleep");
    // GStreamer makes one DTLS certificate per process, when the first DTLS element starts:
    // a 2048-bit RSA key, 0.1 to 0.5 s of work. Made here in the background, it is ready
    // before the first session's offer instead of delaying that session's first picture.
    // OpenSSL's exit handler frees what that work uses, so the process must not get there while
    // it runs. OpenSSL is started here, so that its handler is registered before the one that
    // joins the thread, which therefore runs first (exit handlers run in reverse order).
    // (With no option asked for, OpenSSL returns at once without starting.)
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    std::atexit(joinKeyThread);
    std::lock_guard lock(keyThread().mutex);
    keyThread().thread = std::thread([] {
      pthread_setname_np(pthread_self(), "webrtc:dtls-key");
      if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr)) {
        gst_object_ref_sink(dtls);
        gst_element_set_state(dtls, GST_STATE_READY);
        gst_element_set_state(dtls, GST_STATE_NULL);
        gst_object_unref(dtls);
      }
    });
  });
  return ready;
}

}  // namespace

bool initializeFieldTrials(const std::map<std::string, std::string>& fieldTrials) {
  setFieldTrials(fieldTrials);
  return true;
}

bool initializeSSL() { return initializeGStreamer(); }

std::shared_ptr<PeerConnectionFactory> createPeerConnectionFactory(
    std::shared_ptr<VideoEncoderFactory> encoderFactory) {
  initializeGStreamer();
  return std::make_shared<GstPeerConnectionFactory>(std::move(encoderFactory));
}

std::shared_ptr<PeerConnection> GstPeerConnectionFactory::createPeerConnection(
    const PeerConnectionConfiguration& configuration, PeerConnectionObserver observer) {
  if (!initializeGStreamer()) return nullptr;
  return GstPeerConnection::create(configuration, std::move(observer), encoderFactory_);
}

std::shared_ptr<VideoSource> GstPeerConnectionFactory::createVideoSource(bool isScreencast) {
  return std::make_shared<VideoSource>(isScreencast);
}

std::shared_ptr<VideoTrack> GstPeerConnectionFactory::createVideoTrack(std::shared_ptr<VideoSource> source,
                                                                       const std::string& trackId) {
  if (!source) return nullptr;
  return std::make_shared<VideoTrack>(std::move(source), trackId);
}

}  // namespace vorlan::rtc

#include "WebRTC/GStreamer/GstPeerConnectionFactory.h"

#include <gst/gst.h>

#include <mutex>

#include "VorlanCore/Log.h"
#include "WebRTC/GStreamer/FieldTrials.h"
#include "WebRTC/GStreamer/GstPeerConnection.h"

namespace vorlan::rtc {

namespace {

bool initializeGStreamer() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      log(std::string("Vorlan WebRTC: GStreamer did not start: ") + (error ? error->message : "unknown"));
      if (error) g_error_free(error);
      return;
    }
    ready = true;
    for (const char* name : {"webrtcbin", "nicesrc", "dtlssrtpenc", "sctpenc", "rtph264pay", "rtpvp8pay", "rtpvp9pay", "appsrc"}) {
      GstElementFactory* factory = gst_element_factory_find(name);
      if (!factory) log(std::string("Vorlan WebRTC: GStreamer element missing: ") + name);
      else gst_object_unref(factory);
    }
  });
  return ready;
}

}  // namespace

bool initializeFieldTrials(const std::map<std::string, std::string>& fieldTrials) {
  setFieldTrials(fieldTrials);
  return true;
}

bool initializeSSL() { return initializeGStreamer(); }

std::shared_ptr<PeerConnectionFactory> createPeerConnectionFactory(std::shared_ptr<VideoEncoderFactory> encoderFactory) {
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

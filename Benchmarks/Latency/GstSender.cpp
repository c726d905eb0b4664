// latency_gst_sender: the plain GStreamer way of putting an X screen into a browser, for
// comparison: ximagesrc ! videoconvert ! x264enc (zero latency, ultrafast) ! rtph264pay !
// webrtcbin, relay only. It makes the offer; signalling is one JSON object per line:
//   stdout: {"type":"offer","sdp":…} {"type":"candidate","candidate":…,"sdpMLineIndex":n}
//           {"type":"state","ice":…} {"type":"error","message":…}
//   input:  {"type":"answer","sdp":…} {"type":"candidate","candidate":…,"sdpMLineIndex":n}
// Input is standard input or the descriptor --input-fd names. Ends on end of input, SIGTERM or
// SIGINT.
//
//   latency_gst_sender --turn turn://USER:PASS@HOST:PORT [--fps N] [--input-fd N]
//   (DISPLAY names the X server)
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <glib-unix.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

namespace {

struct Sender {
  GMainLoop* loop = nullptr;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  std::string pendingLine;
};

void emit(const nlohmann::json& message) {
  const std::string line = message.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void onOfferCreated(GstPromise* promise, gpointer data) {
  auto* s = static_cast<Sender*>(data);
  const GstStructure* reply = gst_promise_get_reply(promise);
  GstWebRTCSessionDescription* offer = nullptr;
  if (reply) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  gst_promise_unref(promise);
  if (!offer) {
    emit({{"type", "error"}, {"message", "create-offer gave no offer"}});
    g_main_loop_quit(s->loop);
    return;
  }
  g_signal_emit_by_name(s->webrtc, "set-local-description", offer, nullptr);
  gchar* text = gst_sdp_message_as_text(offer->sdp);
  emit({{"type", "offer"}, {"sdp", text}});
  g_free(text);
  gst_webrtc_session_description_free(offer);
}

void onNegotiationNeeded(GstElement* webrtc, gpointer data) {
  GstPromise* promise = gst_promise_new_with_change_func(onOfferCreated, data, nullptr);
  g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
}

void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer) {
  emit({{"type", "candidate"}, {"candidate", candidate}, {"sdpMLineIndex", mline}});
}

void onIceState(GObject* webrtc, GParamSpec*, gpointer) {
  GstWebRTCICEConnectionState state{};
  g_object_get(webrtc, "ice-connection-state", &state, nullptr);
  emit({{"type", "state"}, {"ice", static_cast<int>(state)}});
}

void handleLine(Sender* s, const std::string& line) {
  nlohmann::json m = nlohmann::json::parse(line, nullptr, false);
  if (!m.is_object() || !m.contains("type") || !m["type"].is_string()) {
    emit({{"type", "error"}, {"message", "unreadable input line"}});
    return;
  }
  const std::string type = m["type"];
  if (type == "answer" && m.contains("sdp") && m["sdp"].is_string()) {
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(m["sdp"].get<std::string>().c_str(), &sdp);
    if (!sdp) {
      emit({{"type", "error"}, {"message", "unreadable answer"}});
      return;
    }
    GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    g_signal_emit_by_name(s->webrtc, "set-remote-description", answer, nullptr);
    gst_webrtc_session_description_free(answer);
  } else if (type == "candidate" && m.contains("candidate") && m["candidate"].is_string()) {
    const std::string candidate = m["candidate"];
    const auto& index = m["sdpMLineIndex"];
    const guint mline = index.is_number_unsigned() ? index.get<guint>() : 0u;
    if (!candidate.empty()) g_signal_emit_by_name(s->webrtc, "add-ice-candidate", mline, candidate.c_str());
  }
}

gboolean onInput(GIOChannel* channel, GIOCondition, gpointer data) {
  auto* s = static_cast<Sender*>(data);
  gchar buffer[65536];
  gsize got = 0;
  GError* error = nullptr;
  const GIOStatus status = g_io_channel_read_chars(channel, buffer, sizeof buffer, &got, &error);
  if (error) g_error_free(error);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    g_main_loop_quit(s->loop);
    return G_SOURCE_REMOVE;
  }
  s->pendingLine.append(buffer, got);
  for (std::size_t nl; (nl = s->pendingLine.find('\n')) != std::string::npos;) {
    const std::string line = s->pendingLine.substr(0, nl);
    s->pendingLine.erase(0, nl + 1);
    if (!line.empty()) handleLine(s, line);
  }
  return G_SOURCE_CONTINUE;
}

gboolean onBus(GstBus*, GstMessage* message, gpointer data) {
  auto* s = static_cast<Sender*>(data);
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    emit({{"type", "error"}, {"message", error ? error->message : "pipeline error"}});
    if (error) g_error_free(error);
    g_main_loop_quit(s->loop);
  }
  return G_SOURCE_CONTINUE;
}

gboolean onSignal(gpointer data) {
  g_main_loop_quit(static_cast<Sender*>(data)->loop);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  std::string turn;
  int fps = 60;
  int inputFd = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--turn" && i + 1 < argc) {
      turn = argv[++i];
    } else if (arg == "--fps" && i + 1 < argc) {
      fps = std::atoi(argv[++i]);
    } else if (arg == "--input-fd" && i + 1 < argc) {
      inputFd = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: latency_gst_sender --turn turn://USER:PASS@HOST:PORT [--fps N] [--input-fd N]\n");
      return 2;
    }
  }
  if (turn.empty() || fps < 1 || fps > 240 || inputFd < 0) {
    std::fprintf(
        stderr,
        "latency_gst_sender: a --turn server, an --fps of 1 to 240 and a valid --input-fd are needed\n");
    return 2;
  }
  const char* display = std::getenv("DISPLAY");
  if (!display) {
    std::fprintf(stderr, "latency_gst_sender: DISPLAY is not set\n");
    return 2;
  }

  Sender s;
  s.loop = g_main_loop_new(nullptr, FALSE);
  const std::string description =
      "ximagesrc name=src ! video/x-raw,framerate=" + std::to_string(fps) +
      "/1 ! videoconvert ! x264enc tune=zerolatency speed-preset=ultrafast ! rtph264pay config-interval=-1 ! "
      "application/x-rtp,media=video,encoding-name=H264,payload=96 ! "
      "webrtcbin name=webrtc bundle-policy=max-bundle ice-transport-policy=relay";
  GError* error = nullptr;
  s.pipeline = gst_parse_launch(description.c_str(), &error);
  if (!s.pipeline || error) {
    std::fprintf(stderr, "latency_gst_sender: %s\n", error ? error->message : "cannot build the pipeline");
    return 1;
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(s.pipeline), "src");
  g_object_set(src, "display-name", display, nullptr);
  gst_object_unref(src);
  s.webrtc = gst_bin_get_by_name(GST_BIN(s.pipeline), "webrtc");
  gboolean added = FALSE;
  g_signal_emit_by_name(s.webrtc, "add-turn-server", turn.c_str(), &added);
  if (!added) {
    std::fprintf(stderr, "latency_gst_sender: the TURN server address was refused\n");
    return 2;
  }
  g_signal_connect(s.webrtc, "on-negotiation-needed", G_CALLBACK(onNegotiationNeeded), &s);
  g_signal_connect(s.webrtc, "on-ice-candidate", G_CALLBACK(onIceCandidate), &s);
  g_signal_connect(s.webrtc, "notify::ice-connection-state", G_CALLBACK(onIceState), &s);

  GstBus* bus = gst_element_get_bus(s.pipeline);
  gst_bus_add_watch(bus, onBus, &s);
  gst_object_unref(bus);
  GIOChannel* in = g_io_channel_unix_new(inputFd);
  g_io_channel_set_encoding(in, nullptr, nullptr);
  g_io_channel_set_buffered(in, FALSE);  // one read() per wake-up: never waits for a full buffer
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onInput, &s);
  g_unix_signal_add(SIGTERM, onSignal, &s);
  g_unix_signal_add(SIGINT, onSignal, &s);

  if (gst_element_set_state(s.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    std::fprintf(stderr, "latency_gst_sender: the pipeline does not start\n");
    return 1;
  }
  g_main_loop_run(s.loop);
  gst_element_set_state(s.pipeline, GST_STATE_NULL);
  gst_object_unref(s.webrtc);
  gst_object_unref(s.pipeline);
  g_io_channel_unref(in);
  g_main_loop_unref(s.loop);
  return 0;
}

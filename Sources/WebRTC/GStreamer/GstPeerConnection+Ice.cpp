#include "WebRTC/GStreamer/GstPeerConnection.h"

#define GST_USE_UNSTABLE_API
#include <agent.h>
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "VorlanCore/Log.h"
#include "WebRTC/GStreamer/SdpText.h"
#include "WebRTC/GStreamer/UdpReceiveBuffers.h"

namespace vorlan::rtc {

namespace {

// Silence from the viewer for this long while connected counts as disconnected: the
// browser sends RTCP at least once a second while the session runs.
constexpr std::int64_t kSilenceNs = 2'000'000'000;

std::int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

GstPadProbeReturn onReceived(GstPad*, GstPadProbeInfo*, gpointer data) {
  static_cast<std::shared_ptr<std::atomic<std::int64_t>>*>(data)->get()->store(monotonicNs());
  return GST_PAD_PROBE_OK;
}

void freeCounter(gpointer data) { delete static_cast<std::shared_ptr<std::atomic<std::int64_t>>*>(data); }

// Counts SCTP packets from the viewer that carry data (the first chunk DATA or I-DATA),
// after DTLS: a viewer trying to send.
bool carriesData(GstBuffer* buffer) {
  guint8 chunk = 0xff;
  return gst_buffer_extract(buffer, 12, &chunk, 1) == 1 && (chunk == 0 || chunk == 64);
}

// What the probe on SCTP's input keeps: the data-packet counter, the window clamp (it reads
// the viewer's chunk sizes), the fragment gate and the message boundaries.
struct SctpInput {
  std::shared_ptr<std::atomic<std::uint64_t>> counter;
  std::shared_ptr<SctpWindowClamp> clamp;
  std::shared_ptr<SctpFragmentGate> gate;
  std::shared_ptr<SctpMessageBoundaries> boundaries;
};

// Reads a packet that goes on to usrsctp for where the viewer's messages end.
void noteBoundaries(SctpMessageBoundaries& boundaries, GstBuffer* buffer) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  boundaries.observe(map.data, map.size);
  gst_buffer_unmap(buffer, &map);
}

// Reads one packet from the viewer for the sizes of its DATA chunks and runs it through the
// gate; answers the buffer to pass on (the same, a new one, or null to drop it). Takes over
// `buffer`.
GstBuffer* gateBuffer(SctpWindowClamp& clamp, SctpFragmentGate& gate, GstBuffer* buffer) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return buffer;
  clamp.observeIncoming(map.data, map.size);
  std::vector<std::uint8_t> out;
  auto verdict = gate.filter(map.data, map.size, out);
  gst_buffer_unmap(buffer, &map);
  if (verdict == SctpFragmentGate::Verdict::pass) return buffer;
  GstBuffer* replacement = nullptr;
  if (verdict == SctpFragmentGate::Verdict::replaced) {
    replacement = gst_buffer_new_memdup(out.data(), out.size());
    gst_buffer_copy_into(replacement, buffer, GstBufferCopyFlags(GST_BUFFER_COPY_METADATA), 0, -1);
  }
  gst_buffer_unref(buffer);
  return replacement;
}

GstPadProbeReturn onSctpIn(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& input = *static_cast<SctpInput*>(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (carriesData(buffer)) ++*input.counter;
    buffer = gateBuffer(*input.clamp, *input.gate, buffer);
    if (!buffer) {
      GST_PAD_PROBE_INFO_DATA(info) = nullptr;
      return GST_PAD_PROBE_HANDLED;
    }
    noteBoundaries(*input.boundaries, buffer);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
  } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    for (guint i = 0; i < gst_buffer_list_length(list);) {
      GstBuffer* buffer = gst_buffer_list_get(list, i);
      if (carriesData(buffer)) ++*input.counter;
      GstBuffer* passed = gateBuffer(*input.clamp, *input.gate, gst_buffer_ref(buffer));
      if (passed) noteBoundaries(*input.boundaries, passed);
      if (passed == buffer) {
        gst_buffer_unref(passed);
        ++i;
        continue;
      }
      gst_buffer_list_remove(list, i, 1);
      if (passed) gst_buffer_list_insert(list, static_cast<gint>(i++), passed);
    }
    GST_PAD_PROBE_INFO_DATA(info) = list;
  }
  return GST_PAD_PROBE_OK;
}

void freeSctpInput(gpointer data) { delete static_cast<SctpInput*>(data); }

// Our own SCTP packets, for the acknowledgement the gate measures against.
GstPadProbeReturn onSctpOut(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& gate = *static_cast<std::shared_ptr<SctpFragmentGate>*>(data)->get();
  auto observe = [&](GstBuffer* buffer) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    gate.observeOutgoing(map.data, map.size);
    gst_buffer_unmap(buffer, &map);
  };
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    observe(GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) observe(gst_buffer_list_get(list, i));
  }
  return GST_PAD_PROBE_OK;
}

void freeGate(gpointer data) { delete static_cast<std::shared_ptr<SctpFragmentGate>*>(data); }

// Our own SCTP packets: the receive window they advertise is capped (SctpWindowClamp).
GstPadProbeReturn onSctpWindow(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& clamp = *static_cast<std::shared_ptr<SctpWindowClamp>*>(data)->get();
  auto rewrite = [&](GstBuffer* buffer) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READWRITE)) return;
    clamp.clamp(map.data, map.size);
    gst_buffer_unmap(buffer, &map);
  };
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    rewrite(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
  } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) rewrite(gst_buffer_list_get_writable(list, i));
    GST_PAD_PROBE_INFO_DATA(info) = list;
  }
  return GST_PAD_PROBE_OK;
}

void freeClamp(gpointer data) { delete static_cast<std::shared_ptr<SctpWindowClamp>*>(data); }

// How long a closed connection's ICE agent is given to finish releasing relay allocations,
// and how far ahead nothing may be due for it to count as finished: what stays in its context
// then are periodic timers (keepalives, permission refreshes) that run for as long as the
// agent exists.
constexpr std::chrono::seconds kRelayReleaseLimit{10};
constexpr std::chrono::milliseconds kRelayReleaseHorizon{3000};

// The NiceAgent behind webrtcbin's ICE object (a new reference), or null.
NiceAgent* niceAgent(GstElement* webrtc) {
  if (!webrtc) return nullptr;
  GObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return nullptr;
  NiceAgent* agent = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent"))
    g_object_get(ice, "agent", &agent, nullptr);
  g_object_unref(ice);
  return agent;
}

// libnice warns about every stream id it does not know, which is how streams are found.
void quietStreamLookups() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_log_set_handler(
        "libnice", G_LOG_LEVEL_WARNING,
        [](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
          if (message && std::string(message).find("Could not find") != std::string::npos) return;
          g_log_default_handler(domain, level, message, nullptr);
        },
        nullptr);
  });
}

// Stream ids of the agent: webrtcbin numbers them from 1, one after another.
std::vector<guint> streamIds(NiceAgent* agent) {
  quietStreamLookups();
  std::vector<guint> ids;
  for (guint id = 1; id <= 16; ++id) {
    gchar *ufrag = nullptr, *pwd = nullptr;
    bool found = nice_agent_get_local_credentials(agent, id, &ufrag, &pwd);
    g_free(ufrag);
    g_free(pwd);
    if (!found) break;
    ids.push_back(id);
  }
  return ids;
}

}  // namespace

void GstPeerConnection::onIceCandidate(unsigned mline, const std::string& candidate) {
  std::string line = candidate.rfind("a=", 0) == 0 ? candidate.substr(2) : candidate;
  if (line.empty()) return;
  std::string mid;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    auto mids = sdp::mids(localSdp_);
    if (mline < mids.size()) mid = mids[mline];
  }
  if (line.find(" typ relay") != std::string::npos) relayCandidateSeen_ = true;
  IceCandidate c{line, mid, static_cast<int>(mline)};
  notify([&](const PeerConnectionObserver& o) {
    if (o.onIceCandidate) o.onIceCandidate(c);
  });
}

void GstPeerConnection::onWebrtcIceState() {
  int state = webrtcIceState_;
  if (state == 2 || state == 3) {
    if (!everConnected_) lastReceiveNs_->store(monotonicNs());
    everConnected_ = true;
    raiseIceReceiveBuffers();
  }
  reportIceState();
}

void GstPeerConnection::onGatheringState(int state) {
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE || relayCandidateSeen_ || everConnected_) return;
  // The last candidates and the state change reach the queue on different paths: look again
  // a moment later before calling it a failure.
  queue_->postAfter(std::chrono::milliseconds(500), [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->relayCandidateSeen_ || self->everConnected_) return;
    // Relay only: without a relay candidate ICE cannot start, and would sit in "new" for good.
    log("Vorlan WebRTC: ICE gathering finished without a relay candidate");
    self->reportFailure({ConnectionFailure::Kind::noRelayCandidate,
                         "ICE gathering finished without a relay candidate (no usable TURN server, "
                         "credentials refused or relay unreachable)"});
  });
}

void GstPeerConnection::reportFailure(ConnectionFailure failure) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
  }
  if (!failuresReported_.insert(failure.kind).second) return;
  notify([&](const PeerConnectionObserver& o) {
    if (o.onFailure) o.onFailure(failure);
  });
}

void GstPeerConnection::reportIceState() {
  int state = webrtcIceState_;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
  }
  if ((state == 2 || state == 3) && silent_) state = static_cast<int>(IceConnectionState::disconnected);
  // During a restart the agent starts over (new, then checking); until traffic flows the
  // path is still the one that went down.
  if (restartInProgress_ && silent_ && (state == 0 || state == 1))
    state = static_cast<int>(IceConnectionState::disconnected);
  if (state == reportedIceState_) return;
  reportedIceState_ = state;
  if (state == 2 || state == 3) restartInProgress_ = false;
  notify([&](const PeerConnectionObserver& o) {
    if (o.onIceConnectionState) o.onIceConnectionState(static_cast<IceConnectionState>(state));
  });
}

// Called as soon as webrtcbin adds its sctpdec (and again from the watchdog): the message
// boundaries are only in step when every packet of the association is seen.
void GstPeerConnection::probeSctpInput(GstElement* sctpdec) {
  if (sctpProbed_) return;
  GstPad* pad = gst_element_get_static_pad(sctpdec, "sink");
  if (!pad) return;
  if (!sctpProbed_.exchange(true))
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      onSctpIn, new SctpInput{sctpDataIn_, windowClamp_, fragmentGate_, messageBoundaries_},
                      freeSctpInput);
  gst_object_unref(pad);
}

void GstPeerConnection::attachReceiveProbes() {
  if (!webrtc_) return;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc_));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    GstElement* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && std::string(GST_OBJECT_NAME(factory)) == "sctpdec") probeSctpInput(element);
    if (factory && std::string(GST_OBJECT_NAME(factory)) == "sctpenc" && !sctpOutProbed_) {
      if (GstPad* pad = gst_element_get_static_pad(element, "src")) {
        sctpOutProbed_ = true;
        gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          onSctpOut, new std::shared_ptr<SctpFragmentGate>(fragmentGate_), freeGate);
        gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          onSctpWindow, new std::shared_ptr<SctpWindowClamp>(windowClamp_), freeClamp);
        gst_object_unref(pad);
      }
    }
    if (factory && std::string(GST_OBJECT_NAME(factory)) == "nicesrc" && !probedSources_.count(element)) {
      probedSources_.insert(element);
      GstPad* pad = gst_element_get_static_pad(element, "src");
      if (pad) {
        gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          onReceived, new std::shared_ptr<std::atomic<std::int64_t>>(lastReceiveNs_),
                          freeCounter);
        gst_object_unref(pad);
      }
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

void GstPeerConnection::watchdogTick() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
  }
  if (probedSources_.empty() || !sctpProbed_ || !sctpOutProbed_) attachReceiveProbes();
  updateGatedStreams();
  std::int64_t now = monotonicNs();
  bool silent = everConnected_ && now - lastReceiveNs_->load() > kSilenceNs;
  if (silent != silent_) {
    silent_ = silent;
    log(std::string("Vorlan WebRTC: ") +
        (silent ? "no traffic from the viewer, reporting disconnected" : "traffic from the viewer again"));
  }
  reportIceState();
  if (everConnected_ && !silent_ && (webrtcIceState_ == 2 || webrtcIceState_ == 3))
    watchDataChannels(now);
  else
    stallWatch_.reset();
}

void GstPeerConnection::updateGatedStreams() {
  std::vector<std::shared_ptr<GstDataChannel>> channels;
  {
    std::lock_guard lock(mutex_);
    channels = channels_;
  }
  std::set<std::uint16_t> streams;
  for (auto& channel : channels)
    if (auto stream = channel->partialUnorderedStream()) streams.insert(*stream);
  fragmentGate_->setPartialUnorderedStreams(std::move(streams));
}

void GstPeerConnection::watchDataChannels(std::int64_t now) {
  ChannelStallWatch::Sample sample;
  sample.nowNs = now;
  sample.messagesDelivered = messagesDelivered_->load();
  sample.dataPacketsIn = sctpDataIn_->load();
  std::vector<std::shared_ptr<GstDataChannel>> channels;
  {
    std::lock_guard lock(mutex_);
    channels = channels_;
  }
  for (auto& channel : channels)
    sample.buffered.emplace_back(logSafe(channel->label()), channel->bufferedAmount());
  auto stalled = stallWatch_.update(sample);
  if (!stalled) return;
  log("Vorlan WebRTC: the data channels stopped moving: " + *stalled);
  reportFailure(
      {ConnectionFailure::Kind::dataChannelsStalled, "the data channels stopped moving: " + *stalled});
}

bool GstPeerConnection::restartIce(std::string& ufrag, std::string& pwd) {
  NiceAgent* agent = niceAgent(webrtc_);
  if (!agent) return false;
  bool ok = false;
  for (guint id : streamIds(agent)) {
    // New credentials and fresh checks; the relay allocation stays.
    if (!nice_agent_restart_stream(agent, id)) continue;
    gchar *u = nullptr, *p = nullptr;
    if (nice_agent_get_local_credentials(agent, id, &u, &p) && !ok) {
      ufrag = u;
      pwd = p;
      ok = true;
    }
    g_free(u);
    g_free(p);
  }
  g_object_unref(agent);
  if (ok) {
    restartInProgress_ = true;
    // The restart may move to another path: its round trip starts over.
    rate_.resetPath();
    log("Vorlan WebRTC: ICE restarted with new credentials");
  }
  return ok;
}

NiceAgent* GstPeerConnection::releaseRelays(GstElement* webrtc) {
  NiceAgent* agent = niceAgent(webrtc);
  if (!agent) return nullptr;
  // The completion comes through this thread's default context: give the helper one and
  // run it until the relay answered (libnice bounds its own wait) or ours ran out.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  bool closed = false;
  nice_agent_close_async(
      agent, [](GObject*, GAsyncResult*, gpointer data) { *static_cast<bool*>(data) = true; }, &closed);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!closed && std::chrono::steady_clock::now() < deadline)
    if (!g_main_context_iteration(context, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  g_main_context_pop_thread_default(context);
  if (!closed) log("Vorlan WebRTC: the relay did not confirm the release of its allocation");
  // Unrun, the completion stays with the context and is dropped with it.
  g_main_context_unref(context);
  return agent;
}

void GstPeerConnection::finishRelays(NiceAgent* agent) {
  if (!agent) return;
  // libnice keeps one relayed candidate per relay address: a relay reached over UDP, TCP and
  // TLS gives three allocations, and the two it drops are released on its own timers, a
  // second or two later. Those timers run in the agent's context, which webrtcbin's ICE
  // thread stopped running with the pipeline; an agent finalized with such a release still
  // pending keeps it (some 80 kB a relay) for the life of the process. So the agent's last
  // reference is held here, and its context run on this thread until nothing is due soon.
  GMainContext* context = nullptr;
  g_object_get(agent, "main-context", &context, nullptr);
  auto deadline = std::chrono::steady_clock::now() + kRelayReleaseLimit;
  bool owned = false;
  while (context && !(owned = g_main_context_acquire(context)) &&
         std::chrono::steady_clock::now() < deadline && !teardownsHurried())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  bool settled = false;
  if (owned) {
    std::vector<GPollFD> fds(16);
    while (!settled && std::chrono::steady_clock::now() < deadline && !teardownsHurried()) {
      gint priority = 0;
      gboolean ready = g_main_context_prepare(context, &priority);
      gint timeout = 0;
      gint count;
      while ((count = g_main_context_query(context, priority, &timeout, fds.data(),
                                           static_cast<gint>(fds.size()))) > static_cast<gint>(fds.size()))
        fds.resize(static_cast<size_t>(count));
      settled = !ready && (timeout < 0 || timeout > kRelayReleaseHorizon.count());
      if (!ready && !settled) g_poll(fds.data(), count, std::min<gint>(timeout, 50));
      if (g_main_context_check(context, priority, fds.data(), count)) g_main_context_dispatch(context);
    }
    g_main_context_release(context);
  }
  if (!settled && !teardownsHurried())
    log("Vorlan WebRTC: the ICE agent was still busy " + std::to_string(kRelayReleaseLimit.count()) +
        " s after its connection closed; released anyway");
  g_object_unref(agent);
}

void GstPeerConnection::raiseIceReceiveBuffers() {
  NiceAgent* agent = niceAgent(webrtc_);
  if (!agent) return;
  // Relayed candidates share the UDP socket of their base, the host candidate's address.
  std::vector<sockaddr_storage> bound;
  for (guint id : streamIds(agent)) {
    GSList* candidates = nice_agent_get_local_candidates(agent, id, 1);
    for (GSList* l = candidates; l; l = l->next) {
      auto* candidate = static_cast<NiceCandidate*>(l->data);
      if (candidate->transport != NICE_CANDIDATE_TRANSPORT_UDP) continue;
      for (const NiceAddress* address : {&candidate->addr, &candidate->base_addr}) {
        if (!nice_address_is_valid(address)) continue;
        sockaddr_storage a{};
        nice_address_copy_to_sockaddr(address, reinterpret_cast<sockaddr*>(&a));
        bound.push_back(a);
      }
    }
    g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  }
  g_object_unref(agent);
  if (int raised = raiseUdpReceiveBuffers(bound, kIceReceiveBufferBytes);
      raised > 0 && !receiveBuffersLogged_) {
    receiveBuffersLogged_ = true;
    log("Vorlan WebRTC: raised the receive buffer of " + std::to_string(raised) + " ICE socket" +
        (raised == 1 ? "" : "s"));
  }
}

void GstPeerConnection::resendLocalCandidates() {
  NiceAgent* agent = niceAgent(webrtc_);
  if (!agent) return;
  bool relayOnly = configuration_.transportPolicy == IceTransportPolicy::relay;
  for (guint id : streamIds(agent)) {
    GSList* candidates = nice_agent_get_local_candidates(agent, id, 1);
    for (GSList* l = candidates; l; l = l->next) {
      auto* candidate = static_cast<NiceCandidate*>(l->data);
      if (relayOnly && candidate->type != NICE_CANDIDATE_TYPE_RELAYED) continue;
      gchar* line = nice_agent_generate_local_candidate_sdp(agent, candidate);
      if (line) onIceCandidate(0, line);
      g_free(line);
    }
    g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  }
  g_object_unref(agent);
}

}  // namespace vorlan::rtc

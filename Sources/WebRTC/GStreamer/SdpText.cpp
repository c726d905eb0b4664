/*
 * Reads and edits SDP as plain text, keeping nothing between calls. The editing functions split a
 * description into lines, change or insert some, and join them again, so blank lines disappear
 * even when nothing else changes. Section-bound functions work on half-open index ranges into that
 * line vector; an insertion makes the ranges behind it stale, which dictates the order of edits.
 * The video functions act on the first video section, except withVideoExtmap, which visits them
 * all. withRetransmissionForAll builds on videoCodecs and retransmissionPayloadTypes, handing them
 * that one section as if it were a whole description.
 */
#include "WebRTC/GStreamer/SdpText.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <set>

namespace vorlan::rtc::sdp {

namespace {

// The casts matter: std::isspace is undefined for negative values, which a plain char can hold for
// non-ASCII bytes. An all-blank string is already empty after the first loop.
std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// Splits at spaces only, so a tab stays inside its word. Runs of spaces yield no empty words,
// which keeps positions dependable: in "video 9 UDP/TLS/RTP/SAVPF 96" the first format is word 3.
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The whole string must be a number: "96" parses, while "", " 96", "+96", "96/1" and values too
// large for long long give nullopt. Callers therefore trim or cut off suffixes first.
std::optional<long long> toInt(const std::string& s) {
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// With start position 0, rfind can match only at the very beginning, so the rest of the line is
// not searched.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Index ranges [begin, end) of each m= section in `ls`; section 0 of the result is the first
// m-line (the session part is before it).
std::vector<std::pair<size_t, size_t>> sections(const std::vector<std::string>& ls) {
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t i = 0; i < ls.size(); ++i) {
    if (startsWith(ls[i], "m=")) {
      // A new m-line closes the section before it, while the last one keeps ls.size() as its end.
      // M-lines at 4 and 9 of 15 lines give {4, 9} and {9, 15}.
      if (!out.empty()) out.back().second = i;
      out.push_back({i, ls.size()});
    }
  }
  return out;
}

// Expects a line that starts with "m=", as sections() finds them; substr(2) throws on a string
// shorter than two characters.
std::string mediaKind(const std::string& mline) {
  auto w = words(mline.substr(2));
  return w.empty() ? std::string() : w[0];
}

// The result indexes `secs`, not `ls`, and is -1 without a video section, so callers test it
// before using it.
int firstVideoSection(const std::vector<std::string>& ls,
                      const std::vector<std::pair<size_t, size_t>>& secs) {
  for (size_t s = 0; s < secs.size(); ++s)
    if (mediaKind(ls[secs[s].first]) == "video") return static_cast<int>(s);
  return -1;
}

}  // namespace

std::vector<std::string> lines(const std::string& sdp) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < sdp.size()) {
    size_t j = sdp.find('\n', i);
    if (j == std::string::npos) j = sdp.size();
    std::string line = sdp.substr(i, j - i);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Dropping empty lines also means that a final line break adds no extra entry; a last line
    // without a break is still kept.
    if (!line.empty()) out.push_back(line);
    i = j + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& ls) {
  std::string out;
  for (auto& l : ls) out += l + "\r\n";
  return out;
}

std::vector<Media> media(const std::string& sdp) {
  auto ls = lines(sdp);
  std::vector<Media> out;
  for (auto [b, e] : sections(ls)) {
    Media m;
    auto w = words(ls[b].substr(2));
    if (w.size() >= 1) m.kind = w[0];
    // A port may carry a count, as in "9/2", and only the part before the slash is parsed. An
    // unreadable port becomes 0 and so looks like a rejected section.
    if (w.size() >= 2) m.port = static_cast<int>(toInt(w[1].substr(0, w[1].find('/'))).value_or(0));
    for (size_t k = 3; k < w.size(); ++k) m.formats.push_back(w[k]);
    for (size_t i = b + 1; i < e; ++i)
      if (startsWith(ls[i], "a=mid:")) m.mid = trim(ls[i].substr(6));
    out.push_back(m);
  }
  return out;
}

std::vector<std::string> mids(const std::string& sdp) {
  std::vector<std::string> out;
  // A section without a=mid contributes an empty string, so entry n still belongs to m-line n.
  for (auto& m : media(sdp)) out.push_back(m.mid);
  return out;
}

std::string withMaxMessageSize(const std::string& sdp, std::uint64_t size) {
  auto ls = lines(sdp);
  auto secs = sections(ls);
  std::string attribute = "a=max-message-size:" + std::to_string(size);
  // Walk backwards so insertions keep earlier indices valid.
  for (auto it = secs.rbegin(); it != secs.rend(); ++it) {
    if (mediaKind(ls[it->first]) != "application") continue;
    bool replaced = false;
    for (size_t i = it->first + 1; i < it->second; ++i) {
      if (startsWith(ls[i], "a=max-message-size:")) {
        ls[i] = attribute;
        replaced = true;
      }
    }
    if (!replaced) {
      // A new attribute goes right after a=sctp-port, or to the end of the section when there is
      // none.
      size_t at = it->second;
      for (size_t i = it->first + 1; i < it->second; ++i)
        if (startsWith(ls[i], "a=sctp-port:")) at = i + 1;
      ls.insert(ls.begin() + static_cast<long>(at), attribute);
    }
  }
  return join(ls);
}

std::optional<std::uint64_t> maxMessageSize(const std::string& sdp) {
  auto ls = lines(sdp);
  for (auto [b, e] : sections(ls)) {
    if (mediaKind(ls[b]) != "application") continue;
    for (size_t i = b + 1; i < e; ++i) {
      if (startsWith(ls[i], "a=max-message-size:")) {
        auto v = toInt(trim(ls[i].substr(19)));
        // A negative or unreadable size is reported like an absent one, and later application
        // sections are not consulted.
        if (v && *v >= 0) return static_cast<std::uint64_t>(*v);
        return std::nullopt;
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Rewrites lines that are already there, at session level and in every section; a description
// without them gains none.
std::string withIceCredentials(const std::string& sdp, const std::string& ufrag, const std::string& pwd) {
  auto ls = lines(sdp);
  for (auto& l : ls) {
    if (startsWith(l, "a=ice-ufrag:"))
      l = "a=ice-ufrag:" + ufrag;
    else if (startsWith(l, "a=ice-pwd:"))
      l = "a=ice-pwd:" + pwd;
  }
  return join(ls);
}

std::optional<IceCredentials> iceCredentials(const std::string& sdp) {
  IceCredentials c;
  for (auto& l : lines(sdp)) {
    // The first non-empty value wins, so credentials repeated in later sections are ignored.
    if (c.ufrag.empty() && startsWith(l, "a=ice-ufrag:")) c.ufrag = trim(l.substr(12));
    if (c.pwd.empty() && startsWith(l, "a=ice-pwd:")) c.pwd = trim(l.substr(10));
  }
  if (c.ufrag.empty() || c.pwd.empty()) return std::nullopt;
  return c;
}

std::string withVideoExtmap(const std::string& sdp, int id, const std::string& uri) {
  auto ls = lines(sdp);
  auto secs = sections(ls);
  for (auto it = secs.rbegin(); it != secs.rend(); ++it) {
    if (mediaKind(ls[it->first]) != "video") continue;
    bool present = false;
    // The insertion point starts right below the m-line, moves below a=mid, and then below each
    // a=extmap, so a new entry ends up after the last existing one. A mid that follows an extmap
    // no longer moves it.
    size_t at = it->first + 1;
    for (size_t i = it->first + 1; i < it->second; ++i) {
      if (startsWith(ls[i], "a=extmap:")) {
        at = i + 1;
        if (ls[i].find(" " + uri) != std::string::npos) present = true;
      } else if (startsWith(ls[i], "a=mid:") && at == it->first + 1) {
        at = i + 1;
      }
    }
    if (!present) ls.insert(ls.begin() + static_cast<long>(at), "a=extmap:" + std::to_string(id) + " " + uri);
  }
  return join(ls);
}

std::optional<int> videoExtmapId(const std::string& sdp, const std::string& uri) {
  auto ls = lines(sdp);
  auto secs = sections(ls);
  int v = firstVideoSection(ls, secs);
  if (v < 0) return std::nullopt;
  for (size_t i = secs[v].first + 1; i < secs[v].second; ++i) {
    if (!startsWith(ls[i], "a=extmap:")) continue;
    auto w = words(ls[i].substr(9));
    if (w.size() >= 2 && w[1] == uri) {
      // The id may carry a direction, as in "3/sendonly", which is cut off before parsing.
      auto id = toInt(w[0].substr(0, w[0].find('/')));
      // 1 to 14 are the ids a one-byte RTP header extension can use. An entry outside that range
      // is passed over and the search goes on.
      if (id && *id >= 1 && *id <= 14) return static_cast<int>(*id);
    }
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> formatParameters(const std::string& fmtp) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  // The bound includes fmtp.size() so that an empty tail is handled like any other blank part; the
  // step to j + 1 then ends the loop.
  while (i <= fmtp.size()) {
    size_t j = fmtp.find(';', i);
    if (j == std::string::npos) j = fmtp.size();
    std::string part = trim(fmtp.substr(i, j - i));
    if (!part.empty()) {
      // Only the first "=" separates, so a value that itself contains "=", such as base64 padding,
      // stays whole. An entry without one becomes a key with an empty value.
      size_t eq = part.find('=');
      if (eq == std::string::npos)
        out.push_back({part, ""});
      else
        out.push_back({trim(part.substr(0, eq)), trim(part.substr(eq + 1))});
    }
    i = j + 1;
  }
  return out;
}

std::vector<RtpCodecParameters> videoCodecs(const std::string& sdp) {
  auto ls = lines(sdp);
  auto secs = sections(ls);
  int v = firstVideoSection(ls, secs);
  if (v < 0) return {};
  auto w = words(ls[secs[v].first].substr(2));
  // Kind, port and protocol fill the first three words, so fewer than four means no formats. Port
  // 0 marks the section as rejected.
  if (w.size() < 4 || toInt(w[1].substr(0, w[1].find('/'))).value_or(0) == 0) return {};
  std::vector<RtpCodecParameters> codecs;
  // Holds indices rather than pointers, because `codecs` may reallocate while it grows. It also
  // makes a payload type listed twice count once, at its first position.
  std::map<int, size_t> byPt;
  for (size_t k = 3; k < w.size(); ++k) {
    auto pt = toInt(w[k]);
    if (!pt || *pt < 0 || *pt > 127 || byPt.count(static_cast<int>(*pt))) continue;
    RtpCodecParameters c;
    c.payloadType = static_cast<int>(*pt);
    byPt[c.payloadType] = codecs.size();
    codecs.push_back(c);
  }
  for (size_t i = secs[v].first + 1; i < secs[v].second; ++i) {
    const std::string& l = ls[i];
    bool rtpmap = startsWith(l, "a=rtpmap:");
    bool fmtp = startsWith(l, "a=fmtp:");
    if (!rtpmap && !fmtp) continue;
    std::string body = l.substr(rtpmap ? 9 : 7);
    size_t sp = body.find(' ');
    if (sp == std::string::npos) continue;
    auto pt = toInt(body.substr(0, sp));
    if (!pt) continue;
    auto it = byPt.find(static_cast<int>(*pt));
    // The m-line decides which formats exist; attributes for a payload type it does not list are
    // ignored.
    if (it == byPt.end()) continue;
    RtpCodecParameters& c = codecs[it->second];
    std::string value = trim(body.substr(sp + 1));
    if (rtpmap) {
      size_t slash = value.find('/');
      // For "H264/90000" the name is "H264" and the rate 90000. Without a slash the whole value is
      // the name, and a further "/2" after the rate is cut off.
      c.name = value.substr(0, slash);
      if (slash != std::string::npos) {
        std::string rate = value.substr(slash + 1);
        c.clockRate = static_cast<int>(toInt(rate.substr(0, rate.find('/'))).value_or(90000));
      }
    } else {
      for (auto& [k, val] : formatParameters(value)) c.parameters[k] = val;
    }
  }
  // Static payload types without rtpmap are not ours to send; drop nameless entries.
  codecs.erase(std::remove_if(codecs.begin(), codecs.end(),
                              [](const RtpCodecParameters& c) { return c.name.empty(); }),
               codecs.end());
  return codecs;
}

std::string withVideoSources(const std::string& sdp, unsigned ssrc, unsigned rtxSsrc,
                             const std::string& cname, const std::string& streamId,
                             const std::string& trackId) {
  auto ls = lines(sdp);
  auto secs = sections(ls);
  int v = firstVideoSection(ls, secs);
  if (v < 0) return join(ls);
  auto [b, e] = secs[v];
  std::vector<std::string> section;
  // "a=ssrc:" does not match "a=ssrc-group:", so both prefixes are tested. Leftover lines would
  // announce the old sources beside the new ones.
  for (size_t i = b; i < e; ++i)
    if (!startsWith(ls[i], "a=ssrc:") && !startsWith(ls[i], "a=ssrc-group:") && !startsWith(ls[i], "a=msid:"))
      section.push_back(ls[i]);
  std::string msid = streamId + " " + trackId;
  std::string s = std::to_string(ssrc), r = std::to_string(rtxSsrc);
  section.push_back("a=msid:" + msid);
  // Order carries meaning in an FID group: the media SSRC comes first, its retransmission second.
  // The loop below keeps that order, so videoSsrc() on the result returns the media SSRC.
  section.push_back("a=ssrc-group:FID " + s + " " + r);
  for (const std::string& id : {s, r}) {
    section.push_back("a=ssrc:" + id + " cname:" + cname);
    section.push_back("a=ssrc:" + id + " msid:" + msid);
  }
  std::vector<std::string> out(ls.begin(), ls.begin() + static_cast<long>(b));
  out.insert(out.end(), section.begin(), section.end());
  out.insert(out.end(), ls.begin() + static_cast<long>(e), ls.end());
  return join(out);
}

std::optional<unsigned> videoSsrc(const std::string& sdp) {
  auto ls = lines(sdp);
  auto secs = sections(ls);
  int v = firstVideoSection(ls, secs);
  if (v < 0) return std::nullopt;
  for (size_t i = secs[v].first + 1; i < secs[v].second; ++i) {
    if (!startsWith(ls[i], "a=ssrc:")) continue;
    std::string body = ls[i].substr(7);
    auto n = toInt(body.substr(0, body.find(' ')));
    // An SSRC is an unsigned 32-bit number; a line outside that range is skipped and the next one
    // tried.
    if (n && *n >= 0 && *n <= 0xffffffffLL) return static_cast<unsigned>(*n);
  }
  return std::nullopt;
}

std::vector<std::pair<int, int>> retransmissionPayloadTypes(const std::string& sdp) {
  std::vector<std::pair<int, int>> out;
  for (auto& c : videoCodecs(sdp)) {
    std::string name = c.name;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (name != "rtx") continue;
    auto apt = c.parameters.find("apt");
    if (apt == c.parameters.end()) continue;
    // "a=fmtp:97 apt=96" on an rtx format gives {96, 97}: the protected payload type first, the
    // one that resends it second.
    if (auto pt = toInt(apt->second)) out.push_back({static_cast<int>(*pt), c.payloadType});
  }
  return out;
}

std::string withRetransmissionForAll(const std::string& sdp) {
  auto ls = lines(sdp);
  auto secs = sections(ls);
  int v = firstVideoSection(ls, secs);
  if (v < 0) return join(ls);
  auto [b, e] = secs[v];
  auto w = words(ls[b].substr(2));
  if (w.size() < 4) return join(ls);

  // Starts with the numbers on this m-line and grows with each one assigned below, so two codecs
  // cannot receive the same number.
  std::set<int> used;
  for (size_t k = 3; k < w.size(); ++k)
    if (auto pt = toInt(w[k])) used.insert(static_cast<int>(*pt));
  auto codecs = videoCodecs(
      join(std::vector<std::string>(ls.begin() + static_cast<long>(b), ls.begin() + static_cast<long>(e))));
  std::set<int> covered;
  for (auto& [pt, rtx] : retransmissionPayloadTypes(join(
           std::vector<std::string>(ls.begin() + static_cast<long>(b), ls.begin() + static_cast<long>(e)))))
    covered.insert(pt);

  // New lines are collected here and inserted after the loop, so `b` and `e` stay valid for the
  // searches in it.
  std::vector<std::string> added;
  std::string mline = ls[b];
  for (auto& c : codecs) {
    std::string name = c.name;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
    // These formats carry repair or redundancy data themselves, so they get neither feedback lines
    // nor an rtx format.
    if (name == "rtx" || name == "red" || name == "ulpfec" || name == "flexfec-03") continue;
    std::string pt = std::to_string(c.payloadType);
    for (const char* fb : {"nack", "nack pli", "ccm fir"}) {
      std::string line = "a=rtcp-fb:" + pt + " " + fb;
      if (std::find(ls.begin() + static_cast<long>(b), ls.begin() + static_cast<long>(e), line) ==
          ls.begin() + static_cast<long>(e))
        added.push_back(line);
    }
    if (covered.count(c.payloadType)) continue;
    int rtx = -1;
    for (int candidate = 96; candidate <= 127; ++candidate) {
      if (!used.count(candidate)) {
        rtx = candidate;
        break;
      }
    }
    if (rtx < 0) break;  // no free payload type: the remaining codecs go without
    used.insert(rtx);
    // The number must also stand on the m-line, or the rtpmap below would describe a format that
    // is not offered. With 96 alone in use, the line gains " 97", and "a=rtpmap:97 rtx/90000" and
    // "a=fmtp:97 apt=96" follow.
    mline += " " + std::to_string(rtx);
    added.push_back("a=rtpmap:" + std::to_string(rtx) + " rtx/90000");
    added.push_back("a=fmtp:" + std::to_string(rtx) + " apt=" + pt);
  }
  ls[b] = mline;
  // Inserting at `e` puts the new lines at the end of the video section, ahead of any following
  // m-line.
  ls.insert(ls.begin() + static_cast<long>(e), added.begin(), added.end());
  return join(ls);
}

}  // namespace vorlan::rtc::sdp

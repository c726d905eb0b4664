// The H.264 bit writer, the rewrite of libx264's stream to explicit picture order counts and
// the pictures written beside it, checked by decoding with libavcodec.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "VorlanAgent/Media/H264BitWriter.h"
#include "VorlanAgent/Media/H264StreamRewriter.h"

#include "LibavDecoder.h"
#include "StreamOrderCheck.h"

extern "C" {
#include <x264.h>
}

namespace vorlan {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bits [from, to) of `source` onto `out`.
void copy(const std::vector<std::uint8_t>& source, std::size_t from, std::size_t to, H264BitWriter& out) {
  // Bits count from the most significant end of each byte, so bit 10 is byte 1 shifted right by 5.
  // Neither range end needs to lie on a byte boundary.
  for (std::size_t i = from; i < to; ++i) out.bit((source[i / 8] >> (7 - i % 8)) & 1);
}

// Reads exactly bitCount() bits, so whatever pads an unfinished last byte stays out of the
// comparison.
std::string bitString(const H264BitWriter& w) {
  std::string s;
  for (std::size_t i = 0; i < w.bitCount(); ++i) s += (w.data()[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
  return s;
}

TEST(H264BitWriter, FieldsAndCodes) {
  struct Case {
    const char* what;
    std::function<void(H264BitWriter&)> write;
    std::string bits;
  };
  // ue(v) writes v + 1 in binary behind one zero for each bit after its first: 30 becomes 31,
  // 11111, behind four zeros. The largest value needs the 33-bit number 2^32, which a 32-bit sum
  // would wrap to 0. se maps k above 0 to 2k - 1 and the others to -2k, so -2 is written as ue(4),
  // 00101.
  const Case cases[] = {
      {"ue 0", [](auto& w) { w.ue(0); }, "1"},
      {"ue 1", [](auto& w) { w.ue(1); }, "010"},
      {"ue 2", [](auto& w) { w.ue(2); }, "011"},
      {"ue 3", [](auto& w) { w.ue(3); }, "00100"},
      {"ue 30 (I_PCM in a P slice)", [](auto& w) { w.ue(30); }, "000011111"},
      {"ue 254", [](auto& w) { w.ue(254); }, "000000011111111"},
      {"ue largest", [](auto& w) { w.ue(0xffffffffu); }, std::string(32, '0') + "1" + std::string(32, '0')},
      {"se 0", [](auto& w) { w.se(0); }, "1"},
      {"se 1", [](auto& w) { w.se(1); }, "010"},
      {"se -1", [](auto& w) { w.se(-1); }, "011"},
      {"se 2", [](auto& w) { w.se(2); }, "00100"},
      {"se -2", [](auto& w) { w.se(-2); }, "00101"},
      {"fixed width", [](auto& w) { w.bits(5, 3), w.bits(1, 1), w.bits(0xabcd, 16); },
       "1011"
       "1010101111001101"},
      {"across bytes", [](auto& w) { w.bits(0, 7), w.bits(3, 2); }, "000000011"},
      {"aligned with zeros", [](auto& w) { w.ue(1), w.alignWithZeros(), w.bit(true); }, "010000001"},
      {"trailing bits", [](auto& w) { w.bits(1, 1), w.trailingBits(); }, "11000000"},
      {"trailing bits at a boundary", [](auto& w) { w.bits(0, 8), w.trailingBits(); }, "0000000010000000"},
  };
  for (const Case& c : cases) {
    H264BitWriter w;
    c.write(w);
    EXPECT_EQ(bitString(w), c.bits) << c.what;
  }
}

TEST(H264BitWriter, TheReaderReadsWhatTheWriterWrote) {
  // 0xfffffffe plus one still fits 32 bits, which gives the longest code read back here: 31 zeros
  // and 32 bits.
  const std::uint32_t unsigned_[] = {0, 1, 2, 7, 8, 30, 255, 65535, 1u << 20, 0xfffffffeu};
  const std::int32_t signed_[] = {0, 1, -1, 2, -2, 100, -100, 1 << 20, -(1 << 20)};
  H264BitWriter w;
  for (auto v : unsigned_) w.ue(v);
  for (auto v : signed_) w.se(v);
  w.bits(0x5a, 7);
  w.trailingBits();
  H264BitReader r(w.data());
  for (auto v : unsigned_) EXPECT_EQ(r.ue(), v);
  for (auto v : signed_) EXPECT_EQ(r.se(), v);
  EXPECT_EQ(r.bits(7), 0x5au);
  EXPECT_FALSE(r.failed());
  // With all fields read, the reader stands on the stop bit, so its position must equal what the
  // search from the end of the data finds.
  EXPECT_EQ(h264::stopBitPosition(w.data()), static_cast<std::ptrdiff_t>(r.position()));
  // Only the stop bit and at most seven zeros are left. The first read may just fit, the second
  // cannot, whatever the alignment.
  r.bits(8);
  r.bits(8);
  EXPECT_TRUE(r.failed()) << "read past the end";
}

TEST(H264BitWriter, EmulationPrevention) {
  struct Case {
    const char* what;
    Bytes payload, escaped;
  };
  // A 03 goes in wherever two zeros are followed by a byte of 3 or less, and the count of zeros
  // restarts behind it. Five zeros and 01 therefore take two of them: 00 00 03 00 00 03 00 01. A
  // payload ending in two zeros gets a 03 at its end.
  const Case cases[] = {
      {"nothing to escape", {0x65, 0x00, 0x04, 0x00, 0x00, 0x04}, {0x65, 0x00, 0x04, 0x00, 0x00, 0x04}},
      {"00 00 00", {0x01, 0x00, 0x00, 0x00, 0x80}, {0x01, 0x00, 0x00, 0x03, 0x00, 0x80}},
      {"00 00 01 and 00 00 02",
       {0x00, 0x00, 0x01, 0x00, 0x00, 0x02},
       {0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x03, 0x02}},
      {"00 00 03 itself", {0x00, 0x00, 0x03, 0x11}, {0x00, 0x00, 0x03, 0x03, 0x11}},
      {"a run of zeros",
       {0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
       {0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x01}},
      {"a final pair of zeros", {0x80, 0x00, 0x00}, {0x80, 0x00, 0x00, 0x03}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(h264::escape(c.payload), c.escaped) << c.what;
    EXPECT_EQ(h264::unescape(c.escaped), c.payload) << c.what;
  }
}

// libx264 as the session runs it (High 4:4:4 Predictive, ultrafast, zerolatency, sliced
// threads), at a fixed quantiser, its NAL units without length prefix.
class RawX264 {
 public:
  // Four sliced threads split a picture into several slices, so one encode() call can return
  // several NAL units that belong to the same access unit.
  RawX264(int width, int height, int qp) {
    x264_param_default_preset(&params_, "ultrafast", "zerolatency");
    params_.i_width = width;
    params_.i_height = height;
    params_.i_csp = X264_CSP_I444;
    params_.i_threads = 4;
    params_.b_sliced_threads = 1;
    // Each NAL unit then starts with a four-byte length, which collect() skips as a fixed offset.
    // Start codes would break that, as x264 writes them with three or four bytes.
    params_.b_annexb = 0;
    // Keeps the parameter sets out of the encoded pictures. They come from headers() alone, and
    // rewritePicture() puts them ahead of each IDR.
    params_.b_repeat_headers = 0;
    params_.i_bframe = 0;
    params_.i_log_level = X264_LOG_ERROR;
    params_.rc.i_rc_method = X264_RC_CQP;
    params_.rc.i_qp_constant = qp;
    x264_param_apply_profile(&params_, "high444");
    encoder_ = x264_encoder_open(&params_);
  }
  ~RawX264() {
    if (encoder_) x264_encoder_close(encoder_);
  }
  bool ok() const { return encoder_ != nullptr; }
  // Gives the SPS and then the PPS. x264 returns an SEI unit along with them, which collect()
  // drops, so callers can index the result as sets[0] and sets[1].
  std::vector<Bytes> headers() {
    x264_nal_t* nals;
    int count;
    x264_encoder_headers(encoder_, &nals, &count);
    return collect(nals, count, true);
  }
  // Each plane must hold width * height samples without row padding, since the width serves as the
  // stride. The result is empty both when x264 fails and when it gives no output for this picture.
  std::vector<Bytes> encode(const std::array<Bytes, 3>& planes, bool idr) {
    x264_picture_t in, out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I444;
    in.img.i_plane = 3;
    for (int p = 0; p < 3; ++p) {
      in.img.plane[p] = const_cast<std::uint8_t*>(planes[p].data());
      in.img.i_stride[p] = params_.i_width;
    }
    // x264 expects timestamps that rise from picture to picture; a plain counter is enough at a
    // fixed quantiser.
    in.i_pts = pts_++;
    in.i_type = idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals;
    int count;
    if (x264_encoder_encode(encoder_, &nals, &count, &in, &out) <= 0) return {};
    return collect(nals, count, false);
  }

 private:
  // Copies the payloads because x264 owns them and reuses the memory at the next encode call.
  // `parameterSets` selects either the SPS and PPS units or all the others.
  static std::vector<Bytes> collect(x264_nal_t* nals, int count, bool parameterSets) {
    std::vector<Bytes> out;
    for (int i = 0; i < count; ++i) {
      const bool isSet = nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS;
      if (isSet == parameterSets)
        out.emplace_back(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
    }
    return out;
  }
  x264_param_t params_{};
  x264_t* encoder_ = nullptr;
  std::int64_t pts_ = 0;
};

// Adds start codes only. The units must already carry their emulation prevention bytes, or a
// payload could be taken for a start code.
Bytes annexB(const std::vector<Bytes>& nals) {
  Bytes out;
  for (const auto& nal : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

// 4:4:4 planes of a desktop-like picture: flat areas, lines, and a block of noise that moves.
std::array<Bytes, 3> picture(int width, int height, int frame) {
  std::array<Bytes, 3> planes;
  // The seed depends on the frame number alone, so the same arguments give the same picture in
  // each run, while different frames get different noise.
  std::mt19937 random(static_cast<unsigned>(frame) * 7 + 1);
  for (int p = 0; p < 3; ++p) {
    planes[p].resize(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        // Luma runs from 180 to 219 in a diagonal ramp; the other planes hold 8 x 8 blocks of 128,
        // 148 or 168.
        int v = p == 0 ? 180 + (x + y) % 40 : 128 + ((x / 8 + y / 8 + p) % 3) * 20;
        if ((y + frame) % 9 == 0) v = 30;
        // The lower bound of 1 keeps the remainder defined for pictures no larger than the block:
        // at 48 x 32 the block starts at 0, 0 and covers everything. At 330 x 198, frame 3 puts it
        // at 69, 33.
        const int bx = (frame * 23) % std::max(1, width - 48), by = (frame * 11) % std::max(1, height - 40);
        if (x >= bx && x < bx + 48 && y >= by && y < by + 40) v = static_cast<int>(random() % 236) + 16;
        planes[p][static_cast<std::size_t>(y) * width + x] = static_cast<std::uint8_t>(v);
      }
  }
  return planes;
}

// Taking the messages also empties the log, which the whole process shares. A call that ignores
// the result thus clears what earlier tests left behind.
std::vector<std::string> decoderComplaints() { return libav::LibavLog::shared().take(); }
using Problems = std::vector<std::string>;

// An SPS's bits up to its stop bit without the order count fields, and those fields.
struct SpsParts {
  std::string rest;
  std::uint32_t orderType = 99, lsbBits = 0;
};
// Walks the SPS field by field up to the order count type. The fixed sequence fits only the high
// profiles, whose SPS carries the chroma format and bit depths, and only an SPS without scaling
// matrices.
SpsParts spsParts(const Bytes& nal) {
  const auto rbsp = h264::unescape(std::span(nal).subspan(1));
  H264BitReader r(rbsp);
  // Profile, constraint flags and level, eight bits each, behind the NAL header byte that
  // subspan(1) removed.
  r.bits(24);
  r.ue();
  if (r.ue() == 3) r.bit();
  r.ue(), r.ue(), r.bit();
  EXPECT_FALSE(r.bit()) << "no scaling matrices";
  r.ue();
  const std::size_t start = r.position();
  SpsParts parts;
  parts.orderType = r.ue();
  // The SPS stores the width of the lsb less 4, so 16 bits are written as ue(12). Type 2 has no
  // field of its own after the type.
  if (parts.orderType == 0) parts.lsbBits = r.ue() + 4;
  const std::size_t end = r.position();
  const std::size_t stop = static_cast<std::size_t>(h264::stopBitPosition(rbsp));
  // The two forms differ in length: type 2 takes 3 bits, type 0 with a 16-bit lsb takes 8. All
  // later fields shift by 5 bits, so they are compared as a bit string, and the string ends at the
  // stop bit because the padding behind it differs too.
  for (std::size_t i = 0; i < stop; ++i)
    if (i < start || i >= end) parts.rest += (rbsp[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
  return parts;
}

// One of x264's pictures as x264 wrote it and as rewritten, each with the parameter sets
// ahead of an IDR; `ok` is false when the rewriter refused a slice.
struct RewrittenPicture {
  std::vector<Bytes> before, after;
  bool ok = true;
};

// `sets` must hold x264's SPS and PPS in that order. Only the SPS is replaced; x264's PPS stays as
// it is, and the PPS for the rewriter's own pictures joins it.
RewrittenPicture rewritePicture(H264StreamRewriter& rewriter, const std::vector<Bytes>& sets,
                                const std::vector<Bytes>& nals, bool idr) {
  RewrittenPicture r;
  if (idr) {
    r.before = sets;
    r.after = {rewriter.sequenceParameterSet(), sets[1], rewriter.ownPictureParameterSet()};
  }
  // Once per picture and before its first slice: this call moves the order count on, and all
  // slices of the picture must carry the same one.
  rewriter.beginEncoderPicture(idr);
  for (const auto& nal : nals) {
    r.before.push_back(nal);
    auto changed = rewriter.rewrite(nal);
    // One refused slice leaves `ok` false for the whole picture, even when later slices succeed.
    // The refused slice is missing from `after`.
    r.ok = r.ok && changed.has_value();
    if (changed) r.after.push_back(*changed);
  }
  return r;
}

TEST(H264StreamRewriter, TheSpsChangesOnlyInItsOrderCountFields) {
  // 198 and 1080 are not multiples of 16, so those SPSs carry cropping fields behind the order
  // count; 3840 x 2160 needs none.
  for (auto [width, height] : {std::pair{330, 198}, std::pair{1920, 1080}, std::pair{3840, 2160}}) {
    RawX264 x264(width, height, 26);
    auto sets = x264.headers();
    ASSERT_EQ(sets.size(), 2u);
    auto rewriter = H264StreamRewriter::make(sets[0], sets[1]);
    ASSERT_TRUE(rewriter);
    const auto before = spsParts(sets[0]), after = spsParts(rewriter->sequenceParameterSet());
    // With type 2 the output order follows from the decoding order, and slices carry no count at
    // all. Type 0 puts an lsb into each slice header, which is what rewrite() inserts.
    EXPECT_EQ(before.orderType, 2u);
    EXPECT_EQ(after.orderType, 0u);
    EXPECT_EQ(after.lsbBits, 16u);
    EXPECT_EQ(after.rest, before.rest)
        << width << "x" << height << ": every other field and the VUI as x264 wrote them";
    EXPECT_EQ(rewriter->sequenceParameterSet()[0], sets[0][0]);
  }
}

// The rewritten stream (order count type 0, an lsb in every slice) decodes to exactly what
// x264's own stream decodes to, through slices, IDRs and x264's full-range quantisers.
TEST(H264StreamRewriter, RewrittenStreamDecodesLikeTheOriginal) {
  for (int qp : {26, 4}) {
    SCOPED_TRACE("quantiser " + std::to_string(qp));
    const int width = 330, height = 198;
    RawX264 x264(width, height, qp);
    ASSERT_TRUE(x264.ok());
    auto sets = x264.headers();
    ASSERT_EQ(sets.size(), 2u);
    auto rewriter = H264StreamRewriter::make(sets[0], sets[1]);
    ASSERT_TRUE(rewriter);
    // Sizes round up to whole macroblocks: 330 / 16 is 20.6, so 21, and 198 / 16 is 12.4, so 13.
    EXPECT_EQ(rewriter->widthInMacroblocks(), 21);
    EXPECT_EQ(rewriter->heightInMacroblocks(), 13);
    decoderComplaints();
    // Without the low delay flag a picture comes out at once only if the stream itself allows it.
    // That makes the checks for one picture per access unit a test of the rewritten order fields
    // as well.
    libav::Decoder original(false), rewritten(false);
    libav::StreamOrderCheck order;
    for (int frame = 0; frame < 10; ++frame) {
      SCOPED_TRACE("frame " + std::to_string(frame));
      // The second IDR, in mid-stream, checks that order count and frame_num start again from 0 in
      // both streams.
      const bool idr = frame == 0 || frame == 6;
      auto nals = x264.encode(picture(width, height, frame), idr);
      ASSERT_FALSE(nals.empty());
      auto [before, after, ok] = rewritePicture(*rewriter, sets, nals, idr);
      ASSERT_TRUE(ok);
      auto a = original.decode(annexB(before));
      auto b = rewritten.decode(annexB(after));
      // Only the rewritten stream can pass this check, which reports any order count type other
      // than 0.
      EXPECT_EQ(order.accessUnit(annexB(after)), Problems{});
      ASSERT_TRUE(a) << "one picture out per access unit";
      ASSERT_TRUE(b) << "one picture out per access unit";
      for (int p = 0; p < 3; ++p) EXPECT_TRUE(a->planes[p] == b->planes[p]) << "plane " << p;
    }
    EXPECT_EQ(decoderComplaints(), std::vector<std::string>{});
  }
}

// The rewrite reads and escapes only a slice's start and copies the rest: whatever the bytes
// around that cut, the result is the slice fully unescaped, the field inserted, and escaped again.
TEST(H264StreamRewriter, RewritingOnlyTheStartOfASliceIsExact) {
  RawX264 x264(64, 64, 26);
  auto sets = x264.headers();
  auto rewriter = H264StreamRewriter::make(sets[0], sets[1]);
  ASSERT_TRUE(rewriter);
  // No picture is encoded here: the two calls only bring the rewriter's count from 0 at the IDR to
  // 2.
  rewriter->beginEncoderPicture(true);
  rewriter->beginEncoderPicture(false);  // order count 2: the inserted bytes are 00 02
  const std::vector<Bytes> patterns = {{0, 0, 1}, {0, 0, 0, 0}, {0, 0, 3}, {0, 0, 2, 0, 0}, {3, 0, 0, 3}};
  for (const Bytes& pattern : patterns) {
    // The pattern moves one byte at a time through 30 positions, so that runs of zeros and 03
    // bytes fall at different distances from the place where the rewriter stops parsing.
    for (std::size_t at = 50; at < 80; ++at) {
      H264BitWriter w;
      w.ue(0), w.ue(0), w.ue(0), w.bits(3, 4);  // first_mb, P, PPS 0, frame_num 3 (x264 gives it 4 bits)
      // The three ue(0) take one bit each and frame_num four, so the field goes in at bit 7,
      // inside the first byte. That byte, E7 with its filling bit, becomes E6 00 05 once 00 02 is
      // inserted. Sixteen bits are two whole bytes, so the patterns behind stay aligned.
      const std::size_t insertAt = w.bitCount();
      while (w.bitCount() % 8) w.bit(true);
      Bytes filler(at, 0x55);
      w.bytes(filler.data(), filler.size());
      w.bytes(pattern.data(), pattern.size());
      w.bits(0x77, 8);
      w.trailingBits();
      // 0x41 is a reference slice that is not an IDR slice. The header byte stays outside the
      // escaping and is put in front of both versions.
      Bytes nal{0x41};
      for (auto b : h264::escape(w.data())) nal.push_back(b);

      // The reference result, made without any shortcut: insert the field into the unescaped bits,
      // then escape the whole slice.
      H264BitWriter expected;
      copy(w.data(), 0, insertAt, expected);
      expected.bits(2, 16);
      copy(w.data(), insertAt, w.bitCount(), expected);
      Bytes want{0x41};
      for (auto b : h264::escape(expected.data())) want.push_back(b);
      auto got = rewriter->rewrite(nal);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, want) << "pattern at " << at;
    }
  }
}

TEST(H264StreamRewriter, RefusesParameterSetsItCannotServe) {
  RawX264 x264(64, 64, 26);
  auto sets = x264.headers();
  ASSERT_EQ(sets.size(), 2u);
  ASSERT_TRUE(H264StreamRewriter::make(sets[0], sets[1]));
  // A 4:2:0 stream (its SPS as x264 writes it for High at 64 x 64).
  x264_param_t p;
  x264_param_default_preset(&p, "ultrafast", "zerolatency");
  p.i_width = 64, p.i_height = 64, p.i_csp = X264_CSP_I420, p.b_annexb = 0, p.i_log_level = X264_LOG_NONE;
  x264_param_apply_profile(&p, "high");
  x264_t* other = x264_encoder_open(&p);
  ASSERT_TRUE(other);
  x264_nal_t* nals;
  int count;
  x264_encoder_headers(other, &nals, &count);
  // The first unit is the SPS. It is copied before the encoder closes, since the payload belongs
  // to the encoder.
  Bytes sps420(nals[0].p_payload + 4, nals[0].p_payload + nals[0].i_payload);
  x264_encoder_close(other);
  struct Case {
    const char* what;
    Bytes sps, pps;
  };
  // The cut SPS keeps the NAL header, profile, flags and level, and ends where the variable-length
  // fields would begin.
  const Case cases[] = {
      {"4:2:0", sps420, sets[1]},
      {"sets swapped", sets[1], sets[0]},
      {"a cut SPS", Bytes(sets[0].begin(), sets[0].begin() + 4), sets[1]},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) EXPECT_FALSE(H264StreamRewriter::make(c.sps, c.pps)) << c.what;
}

// Pictures written between x264's: each shows x264's last picture with the flagged
// macroblocks exact, and x264's pictures after them decode as if they had not been there.
TEST(H264StreamRewriter, OwnPicturesShowTheirMacroblocksOverTheReference) {
  const int width = 330, height = 198, columns = 21, rows = 13;
  RawX264 x264(width, height, 26);
  auto sets = x264.headers();
  auto rewriter = H264StreamRewriter::make(sets[0], sets[1]);
  ASSERT_TRUE(rewriter);
  EXPECT_FALSE(rewriter->canWriteOwnPicture()) << "nothing to show before x264's first picture";

  // One byte per macroblock, row by row: 10, 6 is entry 6 * 21 + 10 = 136 of 273.
  auto flags = [&](std::initializer_list<std::pair<int, int>> mbs) {
    Bytes f(columns * rows, 0);
    for (auto [x, y] : mbs) f[static_cast<std::size_t>(y) * columns + x] = 1;
    return f;
  };
  struct Own {
    const char* what;
    Bytes changed;
  };
  Bytes every(columns * rows, 1);
  const std::vector<Own> own = {
      {"no macroblock", flags({})},
      {"one in the middle", flags({{10, 6}})},
      {"the corners, cut by the picture's edge", flags({{0, 0}, {20, 0}, {0, 12}, {20, 12}})},
      {"a run along the last row and column", flags({{18, 12}, {19, 12}, {20, 12}, {20, 11}, {20, 10}})},
      {"the first and the last", flags({{0, 0}, {20, 12}})},
      {"every macroblock", every},
  };

  decoderComplaints();
  libav::Decoder plain(false), mixed(false);
  libav::StreamOrderCheck order;
  std::optional<libav::Decoded> reference;
  for (int frame = 0; frame < 4; ++frame) {
    SCOPED_TRACE("x264 frame " + std::to_string(frame));
    const bool idr = frame == 0 || frame == 2;
    auto nals = x264.encode(picture(width, height, frame), idr);
    ASSERT_FALSE(nals.empty());
    auto [before, after, ok] = rewritePicture(*rewriter, sets, nals, idr);
    ASSERT_TRUE(ok);
    auto a = plain.decode(annexB(before));
    auto b = mixed.decode(annexB(after));
    EXPECT_EQ(order.accessUnit(annexB(after)), Problems{});
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    for (int p = 0; p < 3; ++p) EXPECT_TRUE(a->planes[p] == b->planes[p]) << "plane " << p;
    // Own pictures do not replace this. Each is compared with x264's last picture, so a macroblock
    // sent in one own picture and not flagged in the next must return to x264's samples.
    reference = b;

    // A run of own pictures, each on new content.
    for (std::size_t k = 0; k < own.size(); ++k) {
      SCOPED_TRACE(own[k].what);
      ASSERT_TRUE(rewriter->canWriteOwnPicture());
      // Numbers from 100 up give each own picture content that differs from x264's frames 0 to 3
      // and from the other own pictures.
      auto content = picture(width, height, 100 + frame * 10 + static_cast<int>(k));
      H264StreamRewriter::Planes planes{
          {content[0].data(), content[1].data(), content[2].data()}, {width, width, width}, width, height};
      auto nal = rewriter->writeOwnPicture(planes, own[k].changed);
      EXPECT_EQ(nal[0], 0x01) << "a non-reference slice";
      std::size_t count = 0;
      for (auto c : own[k].changed) count += c;
      // ownPictureBytes() knows only the number of macroblocks, while the escape bytes depend on
      // the samples; one per cent of the unit's size is allowed on top.
      EXPECT_LE(nal.size(), H264StreamRewriter::ownPictureBytes(count) + nal.size() / 100);
      libav::StreamOrderCheck::Picture read;
      // The same checker sees both kinds of picture, so the order count must rise by 2 across each
      // change between them.
      EXPECT_EQ(order.accessUnit(annexB({nal}), &read), Problems{});
      EXPECT_FALSE(read.reference);
      EXPECT_NE(read.ppsId, 0) << "its own PPS";
      auto shown = mixed.decode(annexB({nal}));
      ASSERT_TRUE(shown) << "one picture out per access unit";
      int wrong = 0;
      for (int p = 0; p < 3; ++p)
        for (int y = 0; y < height; ++y)
          for (int x = 0; x < width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            // The index of the last sample, 329, 197, is 12 * 21 + 20 = 272. In 4:4:4 the same
            // macroblock covers the same area in all three planes.
            const bool sent = own[k].changed[static_cast<std::size_t>(y / 16) * columns + x / 16] != 0;
            const std::uint8_t want = sent ? content[p][i] : reference->planes[p][i];
            wrong += shown->planes[p][i] != want;
          }
      // Counted rather than checked sample by sample, so a bad picture gives one failure and not
      // up to 196,020.
      EXPECT_EQ(wrong, 0);
    }
  }
  EXPECT_EQ(decoderComplaints(), std::vector<std::string>{});
}

TEST(H264StreamRewriter, OwnPicturesInARowAreBounded) {
  RawX264 x264(48, 32, 26);
  auto sets = x264.headers();
  auto rewriter = H264StreamRewriter::make(sets[0], sets[1]);
  ASSERT_TRUE(rewriter);
  auto content = picture(48, 32, 0);
  H264StreamRewriter::Planes planes{
      {content[0].data(), content[1].data(), content[2].data()}, {48, 48, 48}, 48, 32};
  Bytes one(6, 0);
  // The picture is 3 x 2 macroblocks; entry 4 is the middle one of the lower row.
  one[4] = 1;
  libav::Decoder decoder(false);
  libav::StreamOrderCheck order;
  decoderComplaints();
  // The first round starts from an IDR, the second from an ordinary x264 picture: either must
  // allow a full run of own pictures again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    rewriter->beginEncoderPicture(round == 0);
    std::vector<Bytes> au;
    if (round == 0) au = {rewriter->sequenceParameterSet(), sets[1], rewriter->ownPictureParameterSet()};
    for (const auto& nal : x264.encode(content, round == 0)) au.push_back(*rewriter->rewrite(nal));
    ASSERT_TRUE(decoder.decode(annexB(au)));
    EXPECT_EQ(order.accessUnit(annexB(au)), Problems{});
    int written = 0;
    // The loop ends only when the rewriter itself declines, so the count afterwards is the limit
    // it really applies.
    while (rewriter->canWriteOwnPicture()) {
      const auto own = annexB({rewriter->writeOwnPicture(planes, one)});
      ASSERT_EQ(order.accessUnit(own), Problems{}) << written;
      ASSERT_TRUE(decoder.decode(own)) << written;
      ++written;
    }
    EXPECT_EQ(written, H264StreamRewriter::kMaxOwnPicturesInARow);
  }
  EXPECT_EQ(decoderComplaints(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorlan

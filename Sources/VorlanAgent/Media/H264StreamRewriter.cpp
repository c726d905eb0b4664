#include "VorlanAgent/Media/H264StreamRewriter.h"

#include <algorithm>
#include <cstring>

#include "VorlanAgent/Media/H264BitWriter.h"

namespace vorlan {

namespace {

constexpr int kNalSps = 7, kNalPps = 8, kNalSlice = 1, kNalIdrSlice = 5;
constexpr std::uint32_t kSliceTypeAllP = 5;
constexpr std::uint32_t kMbTypePcmInPSlice = 30;  // I_PCM after the five P macroblock types

bool hasChromaFields(std::uint32_t profile) {
  switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      return true;
    default:
      return false;
  }
}

void skipScalingList(H264BitReader& r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && !r.failed(); ++j) {
    if (next != 0) next = (last + r.se() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

// Bits [from, to) of `source` appended to `out`.
void copyBits(std::span<const std::uint8_t> source, std::size_t from, std::size_t to, H264BitWriter& out) {
  H264BitReader r(source);
  for (std::size_t i = 0; i < from / 8; ++i) r.bits(8);
  r.bits(static_cast<int>(from % 8));
  std::size_t left = to - from;
  while (left > 0) {
    const int take = left >= 8 ? 8 : static_cast<int>(left);
    out.bits(r.bits(take), take);
    left -= static_cast<std::size_t>(take);
  }
}

std::vector<std::uint8_t> withHeader(std::uint8_t header, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> nal{header};
  auto escaped = h264::escape(payload);
  nal.insert(nal.end(), escaped.begin(), escaped.end());
  return nal;
}

}  // namespace

std::optional<H264StreamRewriter> H264StreamRewriter::make(std::span<const std::uint8_t> sps,
                                                           std::span<const std::uint8_t> pps) {
  if (sps.size() < 2 || (sps[0] & 0x1f) != kNalSps || pps.size() < 2 || (pps[0] & 0x1f) != kNalPps)
    return std::nullopt;
  H264StreamRewriter out;

  const auto rbsp = h264::unescape(sps.subspan(1));
  H264BitReader r(rbsp);
  const std::uint32_t profile = r.bits(8);
  r.bits(16);  // constraint flags, level
  const std::uint32_t spsId = r.ue();
  std::uint32_t chromaFormat = 1, lumaDepth = 0, chromaDepth = 0;
  if (hasChromaFields(profile)) {
    chromaFormat = r.ue();
    if (chromaFormat == 3) out.separateColourPlane_ = r.bit();
    lumaDepth = r.ue();
    chromaDepth = r.ue();
    r.bit();  // transform bypass
    if (r.bit()) {
      for (int i = 0; i < (chromaFormat != 3 ? 8 : 12); ++i)
        if (r.bit()) skipScalingList(r, i < 6 ? 16 : 64);
    }
  }
  if (chromaFormat != 3 || out.separateColourPlane_ || lumaDepth != 0 || chromaDepth != 0)
    return std::nullopt;
  const std::uint32_t log2MaxFrameNumMinus4 = r.ue();
  if (log2MaxFrameNumMinus4 > 12) return std::nullopt;
  out.log2MaxFrameNum_ = static_cast<int>(log2MaxFrameNumMinus4) + 4;
  const std::size_t orderStart = r.position();
  if (r.ue() != 2) return std::nullopt;
  const std::size_t orderEnd = r.position();
  r.ue();   // max_num_ref_frames
  r.bit();  // gaps_in_frame_num_value_allowed_flag
  out.widthMbs_ = static_cast<int>(r.ue()) + 1;
  out.heightMbs_ = static_cast<int>(r.ue()) + 1;
  const bool framesOnly = r.bit();
  const std::ptrdiff_t stop = h264::stopBitPosition(rbsp);
  if (r.failed() || !framesOnly || stop < static_cast<std::ptrdiff_t>(r.position())) return std::nullopt;

  H264BitWriter w;
  copyBits(rbsp, 0, orderStart, w);
  w.ue(0);
  w.ue(kPictureOrderLsbBits - 4);
  copyBits(rbsp, orderEnd, static_cast<std::size_t>(stop), w);
  w.trailingBits();
  out.sps_ = withHeader(sps[0], w.data());

  const auto ppsRbsp = h264::unescape(pps.subspan(1));
  H264BitReader p(ppsRbsp);
  const std::uint32_t ppsId = p.ue();
  const std::uint32_t ppsSpsId = p.ue();
  p.bit();  // entropy_coding_mode_flag
  const bool bottomFieldOrder = p.bit();
  // A slice of a PPS with bottom_field_pic_order_in_frame_present_flag needs one more field.
  if (p.failed() || ppsSpsId != spsId || bottomFieldOrder) return std::nullopt;
  out.ownPpsId_ = ppsId == 1 ? 0 : 1;

  H264BitWriter own;
  own.ue(static_cast<std::uint32_t>(out.ownPpsId_));
  own.ue(spsId);
  own.bit(false);  // CAVLC
  own.bit(false);  // bottom_field_pic_order_in_frame_present_flag
  own.ue(0);       // one slice group
  own.ue(0);       // one reference in list 0 by default
  own.ue(0);       // and in list 1
  own.bit(false);  // no weighted prediction
  own.bits(0, 2);  // nor weighted bi-prediction
  own.se(0);       // pic_init_qp_minus26
  own.se(0);       // pic_init_qs_minus26
  own.se(0);       // chroma_qp_index_offset
  own.bit(true);   // deblocking_filter_control_present_flag: the slices turn it off
  own.bit(false);  // constrained_intra_pred_flag
  own.bit(false);  // redundant_pic_cnt_present_flag
  own.trailingBits();
  out.ownPps_ = withHeader(static_cast<std::uint8_t>(0x60 | kNalPps), own.data());
  return out;
}

void H264StreamRewriter::beginEncoderPicture(bool idr) {
  if (idr) nextOrder_ = 0;
  pictureOrder_ = nextOrder_;
  nextOrder_ += 2;
  haveEncoderPicture_ = true;
  ownInARow_ = 0;
}

std::optional<std::vector<std::uint8_t>> H264StreamRewriter::rewrite(std::span<const std::uint8_t> nal) {
  if (nal.empty()) return std::nullopt;
  const int type = nal[0] & 0x1f;
  if (type != kNalSlice && type != kNalIdrSlice) return std::vector<std::uint8_t>(nal.begin(), nal.end());
  // Only the start of the slice is read and rewritten; the rest is copied as it is. The cut
  // falls after a byte that is neither 0 nor 3, so no emulation-prevention sequence spans it
  // and the escaping of what follows does not depend on what precedes it.
  std::size_t cut = std::min<std::size_t>(nal.size(), 64);
  while (cut < nal.size() && (nal[cut - 1] == 0 || nal[cut - 1] == 3)) ++cut;
  const auto rbsp = h264::unescape(nal.subspan(1, cut - 1));
  H264BitReader r(rbsp);
  r.ue();  // first_mb_in_slice
  r.ue();  // slice_type
  r.ue();  // pic_parameter_set_id
  const std::uint32_t frameNum = r.bits(log2MaxFrameNum_);
  if (type == kNalIdrSlice) r.ue();  // idr_pic_id
  const std::size_t at = r.position();
  if (r.failed() || at / 8 >= rbsp.size()) return std::nullopt;
  if ((nal[0] & 0x60) != 0) lastReferenceFrameNum_ = frameNum;

  // The field goes in at bit `at`; as it is two whole bytes, everything after it keeps its
  // bit position within each byte.
  std::vector<std::uint8_t> head;
  head.reserve(rbsp.size() + 2);
  const std::size_t k = at / 8;
  const int used = static_cast<int>(at % 8);
  head.insert(head.end(), rbsp.begin(), rbsp.begin() + static_cast<std::ptrdiff_t>(k));
  const std::uint32_t b = rbsp[k];
  const std::uint32_t lsb = pictureOrder_ & ((1u << kPictureOrderLsbBits) - 1);
  const std::uint32_t word =
      ((b >> (8 - used)) << (24 - used)) | (lsb << (8 - used)) | (b & ((1u << (8 - used)) - 1));
  head.push_back(static_cast<std::uint8_t>(word >> 16));
  head.push_back(static_cast<std::uint8_t>(word >> 8));
  head.push_back(static_cast<std::uint8_t>(word));
  head.insert(head.end(), rbsp.begin() + static_cast<std::ptrdiff_t>(k) + 1, rbsp.end());
  std::vector<std::uint8_t> out = withHeader(nal[0], head);
  out.insert(out.end(), nal.begin() + static_cast<std::ptrdiff_t>(cut), nal.end());
  return out;
}

bool H264StreamRewriter::canWriteOwnPicture() const {
  return haveEncoderPicture_ && lastReferenceFrameNum_ && ownInARow_ < kMaxOwnPicturesInARow;
}

std::vector<std::uint8_t> H264StreamRewriter::writeOwnPicture(const Planes& planes,
                                                              std::span<const std::uint8_t> changed) {
  pictureOrder_ = nextOrder_;
  nextOrder_ += 2;
  ++ownInARow_;
  // A non-reference picture takes the frame_num the encoder's next reference picture will have.
  const std::uint32_t frameNum = (lastReferenceFrameNum_.value_or(0) + 1) & ((1u << log2MaxFrameNum_) - 1);

  H264BitWriter w;
  w.ue(0);  // first_mb_in_slice
  w.ue(kSliceTypeAllP);
  w.ue(static_cast<std::uint32_t>(ownPpsId_));
  w.bits(frameNum, log2MaxFrameNum_);
  w.bits(pictureOrder_ & ((1u << kPictureOrderLsbBits) - 1), kPictureOrderLsbBits);
  w.bit(false);  // num_ref_idx_active_override_flag
  w.bit(false);  // ref_pic_list_modification_flag_l0
  w.se(0);       // slice_qp_delta
  w.ue(1);       // disable_deblocking_filter_idc: skipped macroblocks stay copies

  const std::size_t total = static_cast<std::size_t>(widthMbs_) * static_cast<std::size_t>(heightMbs_);
  std::uint32_t skipped = 0;
  std::uint8_t row[16];
  for (std::size_t mb = 0; mb < total; ++mb) {
    if (mb >= changed.size() || changed[mb] == 0) {
      ++skipped;
      continue;
    }
    w.ue(skipped);
    skipped = 0;
    w.ue(kMbTypePcmInPSlice);
    w.alignWithZeros();
    const int left = static_cast<int>(mb % static_cast<std::size_t>(widthMbs_)) * 16;
    const int top = static_cast<int>(mb / static_cast<std::size_t>(widthMbs_)) * 16;
    // Samples outside the picture (cropped away) repeat its edge.
    const int inside = std::clamp(planes.width - left, 1, 16);
    for (int p = 0; p < 3; ++p) {
      for (int y = 0; y < 16; ++y) {
        const int sy = std::min(top + y, planes.height - 1);
        const std::uint8_t* source = planes.data[p] + static_cast<std::ptrdiff_t>(sy) * planes.strides[p] +
                                     std::min(left, planes.width - 1);
        std::memcpy(row, source, static_cast<std::size_t>(inside));
        std::fill(row + inside, row + 16, source[inside - 1]);
        w.bytes(row, 16);
      }
    }
  }
  if (skipped > 0) w.ue(skipped);
  w.trailingBits();
  return withHeader(kNalSlice, w.data());
}

}  // namespace vorlan

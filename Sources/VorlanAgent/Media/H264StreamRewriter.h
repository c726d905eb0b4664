#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vorlan {

// Lets an encoder's stream of reference pictures carry cheap pictures of its own in between.
//
// The encoder (libx264 without B-frames) signals picture order count type 2, under which no
// two non-reference pictures may follow each other. The rewriter turns its SPS into type 0 and
// gives every slice it writes a pic_order_cnt_lsb, two per picture since the last IDR, so that
// output order stays decode order. Between the encoder's pictures it writes non-reference P
// pictures of its own through a second PPS: every macroblock skipped (a copy of the encoder's
// last picture) except the listed ones, which are sent as raw samples (I_PCM). The decoder's
// reference stays the encoder's last picture, so the encoder and the decoder never drift.
//
// Input and output are NAL units without start code or length prefix (header byte first).
// Not thread-safe; one instance follows one encoder's stream from its parameter sets on.
class H264StreamRewriter {
 public:
  // Bits of pic_order_cnt_lsb: a whole number of bytes, so a slice's bits after the inserted
  // field keep their place within each byte (x264's own I_PCM macroblocks stay aligned).
  static constexpr int kPictureOrderLsbBits = 16;
  // Own pictures after one of the encoder's, at most: their order counts and the encoder's
  // next one stay well within half the lsb range of the last reference picture.
  static constexpr int kMaxOwnPicturesInARow = 1000;
  // Bytes of one I_PCM macroblock in 4:4:4 at 8 bits.
  static constexpr std::size_t kPcmMacroblockBytes = 3 * 256;

  // From the encoder's SPS and PPS; none when they are not of a form the rewriter serves
  // (4:4:4 at 8 bits, frames only, order count type 2, one colour plane).
  static std::optional<H264StreamRewriter> make(std::span<const std::uint8_t> sps,
                                                std::span<const std::uint8_t> pps);

  const std::vector<std::uint8_t>& sequenceParameterSet() const { return sps_; }  // rewritten
  const std::vector<std::uint8_t>& ownPictureParameterSet() const { return ownPps_; }
  int widthInMacroblocks() const { return widthMbs_; }
  int heightInMacroblocks() const { return heightMbs_; }

  // Starts one of the encoder's pictures: its order count is taken (reset by an IDR).
  void beginEncoderPicture(bool idr);
  // One slice NAL unit of the encoder's current picture with pic_order_cnt_lsb inserted; other
  // NAL units come back as they are. None when a slice cannot be read.
  std::optional<std::vector<std::uint8_t>> rewrite(std::span<const std::uint8_t> nal);

  // A 4:4:4 picture of width x height in three planes, as the encoder was given it.
  struct Planes {
    const std::uint8_t* data[3];
    int strides[3];
    int width;
    int height;
  };
  // Whether another own picture may follow now (an encoder picture came first, and the run
  // limit is not reached).
  bool canWriteOwnPicture() const;
  // A non-reference picture showing the encoder's last picture with the macroblocks flagged
  // in `changed` (one byte per macroblock, row by row, non-zero: send) taken from `planes`.
  std::vector<std::uint8_t> writeOwnPicture(const Planes& planes, std::span<const std::uint8_t> changed);
  // Bytes writeOwnPicture() needs for `count` macroblocks, at most (before emulation prevention,
  // which adds a few more).
  static std::size_t ownPictureBytes(std::size_t count) { return 32 + count * (kPcmMacroblockBytes + 8); }

 private:
  H264StreamRewriter() = default;

  std::vector<std::uint8_t> sps_;
  std::vector<std::uint8_t> ownPps_;
  int ownPpsId_ = 1;
  int log2MaxFrameNum_ = 4;
  bool separateColourPlane_ = false;
  int widthMbs_ = 0;
  int heightMbs_ = 0;

  std::uint32_t pictureOrder_ = 0;  // of the picture being written, in order-count units
  std::uint32_t nextOrder_ = 0;
  bool haveEncoderPicture_ = false;
  std::optional<std::uint32_t> lastReferenceFrameNum_;
  int ownInARow_ = 0;
};

}  // namespace vorlan

// Reads the ordering fields of an Annex B H.264 stream, access unit by access unit, and says
// where they break the rules a decoder relies on: order counts (type 0) two apart per picture
// since the last IDR, frame_num without gaps (a non-reference picture takes the number after
// the last reference one), known parameter sets, one picture per access unit.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "VorlanAgent/Media/H264BitWriter.h"

namespace vorlan::libav {

// Keeps its state from one call to the next: parameter sets, the numbers of the last reference
// picture and the last order count. Use one object per stream and pass the access units in
// decoding order, starting with the parameter sets and an IDR.
class StreamOrderCheck {
 public:
  struct Picture {
    bool idr = false;
    bool reference = false;
    int ppsId = -1;
    std::uint32_t frameNum = 0;
    std::int64_t order = 0;
    int slices = 0;
  };

  // Problems of one access unit, none when it keeps the rules; `picture` gets what was read.
  std::vector<std::string> accessUnit(const std::vector<std::uint8_t>& au, Picture* picture = nullptr) {
    std::vector<std::string> problems;
    std::optional<Picture> current;
    for (auto nal : split(au)) {
      if (nal.empty()) continue;
      const int type = nal[0] & 0x1f;
      const auto rbsp = h264::unescape(std::span(nal).subspan(1));
      H264BitReader r(rbsp);
      if (type == 7) {
        readSps(r);
      } else if (type == 8) {
        const int id = static_cast<int>(r.ue());
        pps_[id] = static_cast<int>(r.ue());
      } else if (type == 1 || type == 5) {
        Picture s;
        s.idr = type == 5;
        s.reference = (nal[0] & 0x60) != 0;
        // Skips first_mb_in_slice and slice_type. The reads that follow fit streams of whole
        // frames without separate colour planes; otherwise further fields would lie between these.
        r.ue();
        r.ue();
        s.ppsId = static_cast<int>(r.ue());
        // The slice is skipped, as its field widths are unknown. If no other slice can be read,
        // the unit is reported as having no picture too.
        if (!pps_.count(s.ppsId) || !log2MaxFrameNum_) {
          problems.push_back("slice before its parameter sets");
          continue;
        }
        s.frameNum = r.bits(*log2MaxFrameNum_);
        if (s.idr) r.ue();
        if (orderType_ != 0) {
          problems.push_back("order count type " + std::to_string(orderType_));
          continue;
        }
        s.order = r.bits(log2MaxOrderLsb_);  // the lsb for now
        if (!current) {
          current = s;
        } else if (current->frameNum != s.frameNum || current->order != s.order || current->idr != s.idr ||
                   current->reference != s.reference) {
          problems.push_back("slices of one access unit disagree");
        }
        ++current->slices;
      }
    }
    if (!current) {
      problems.push_back("no picture");
      return problems;
    }
    Picture& p = *current;
    const std::int64_t maxLsb = std::int64_t(1) << log2MaxOrderLsb_;
    const std::uint32_t maxFrameNum = 1u << *log2MaxFrameNum_;
    if (p.idr) {
      prevMsb_ = 0, prevLsb_ = 0, prevRefFrameNum_ = 0;
      if (p.frameNum != 0) problems.push_back("IDR frame_num " + std::to_string(p.frameNum));
    } else if (p.frameNum != (prevRefFrameNum_ + 1) % maxFrameNum) {
      problems.push_back("frame_num " + std::to_string(p.frameNum) + " after reference frame_num " +
                         std::to_string(prevRefFrameNum_));
    }
    const std::int64_t lsb = p.order;
    std::int64_t msb = prevMsb_;
    // The lsb wrapped if it fell by half its range or more. With 4 bits, lsb 0 after a reference
    // at 14 gives msb 16 and order count 16. The next line handles the opposite case, a picture
    // from before the wrap.
    if (lsb < prevLsb_ && prevLsb_ - lsb >= maxLsb / 2) msb = prevMsb_ + maxLsb;
    if (lsb > prevLsb_ && lsb - prevLsb_ > maxLsb / 2) msb = prevMsb_ - maxLsb;
    p.order = msb + lsb;
    const std::int64_t expected = p.idr ? 0 : lastOrder_ + 2;
    if (p.order != expected)
      problems.push_back("order count " + std::to_string(p.order) + ", not " + std::to_string(expected));
    // Takes the count that was read, not the expected one, so a single jump is reported once and
    // not again for each later picture.
    lastOrder_ = p.order;
    // The msb derivation and frame_num both refer to the last reference picture, so other pictures
    // must leave these values alone.
    if (p.reference) {
      prevMsb_ = msb, prevLsb_ = lsb;
      prevRefFrameNum_ = p.frameNum;
    }
    if (picture) *picture = p;
    return problems;
  }

 private:
  static std::vector<std::vector<std::uint8_t>> split(const std::vector<std::uint8_t>& au) {
    std::vector<std::vector<std::uint8_t>> nals;
    std::size_t i = 0, start = std::string::npos;
    while (i + 3 <= au.size()) {
      if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
        if (start != std::string::npos) {
          // The scan finds three-byte start codes, so the first zero of a four-byte one lands at
          // the end of the unit before it. Removing zeros there loses nothing, since a NAL unit
          // cannot end in a zero byte.
          std::size_t end = i;
          while (end > start && au[end - 1] == 0) --end;
          nals.emplace_back(au.begin() + static_cast<std::ptrdiff_t>(start),
                            au.begin() + static_cast<std::ptrdiff_t>(end));
        }
        i += 3;
        start = i;
      } else {
        ++i;
      }
    }
    if (start != std::string::npos)
      nals.emplace_back(au.begin() + static_cast<std::ptrdiff_t>(start), au.end());
    return nals;
  }

  void readSps(H264BitReader& r) {
    const std::uint32_t profile = r.bits(8);
    r.bits(16);
    r.ue();
    if (profile == 244 || profile == 100 || profile == 110 || profile == 122) {
      if (r.ue() == 3) r.bit();
      r.ue();
      r.ue();
      r.bit();
      // Returning here leaves the earlier widths in place. Without an earlier SPS,
      // log2MaxFrameNum_ stays empty and slices are reported as coming before their parameter
      // sets.
      if (r.bit()) return;  // scaling matrices: not read here
    }
    log2MaxFrameNum_ = static_cast<int>(r.ue()) + 4;
    orderType_ = static_cast<int>(r.ue());
    if (orderType_ == 0) log2MaxOrderLsb_ = static_cast<int>(r.ue()) + 4;
  }

  std::map<int, int> pps_;
  std::optional<int> log2MaxFrameNum_;
  int orderType_ = -1;
  int log2MaxOrderLsb_ = 4;
  // prevMsb_ and prevLsb_ belong to the last reference picture, lastOrder_ to the last picture of
  // either kind.
  std::int64_t prevMsb_ = 0, prevLsb_ = 0, lastOrder_ = 0;
  std::uint32_t prevRefFrameNum_ = 0;
};

}  // namespace vorlan::libav

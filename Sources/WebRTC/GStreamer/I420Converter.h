#pragma once

#include <cstdint>
#include <vector>

#include "WebRTC/VideoFrame.h"

namespace vorlan::rtc {

// Converts frames of any supported pixel format and size into one reused I420 picture of a
// fixed size (scaling when the sizes differ). One owner, one thread at a time.
class I420Converter {
 public:
  struct Picture {
    const std::uint8_t* y;
    const std::uint8_t* u;
    const std::uint8_t* v;
    int strideY;
    int strideU;
    int strideV;
  };

  // Answers false for a frame without pixels or a size below 2x2. For an I420 frame of the
  // right size the picture points into the frame itself (no copy).
  bool convert(const VideoFrame& frame, int width, int height, Picture& out);

 private:
  std::vector<std::uint8_t> storage_;
  std::vector<std::uint8_t> scratch_;
};

}  // namespace vorlan::rtc

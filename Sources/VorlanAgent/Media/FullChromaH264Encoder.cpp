/*
 * Turns captured frames into H.264 4:4:4 access units in Annex B form. encode() brings a frame to
 * planar 4:4:4 at the stream size, adjusts the quantiser ceiling to the bitrate and hands the
 * picture to a compression session; the session's output handler repacks the bytes and calls the
 * registered callback. startEncode() has to succeed and a callback has to be set before encode()
 * accepts frames, and release() undoes both. The callback and the pending key frame request live
 * in a separately owned block under its own lock, because the output handler uses them too.
 */
#include "VorlanAgent/Media/FullChromaH264Encoder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include <libyuv/scale.h>

#include "VorlanCore/Clock.h"
#include "VorlanCore/Log.h"

namespace vorlan {

namespace {

constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};
// How long a different quantiser ceiling has to stay wanted before the session is rebuilt for it.
constexpr double kCeilingStableSeconds = 3.0;

std::int64_t milliseconds(double seconds) { return static_cast<std::int64_t>(std::floor(seconds * 1000)); }

}  // namespace

FullChromaH264Encoder::FullChromaH264Encoder()
    : FullChromaH264Encoder(&FullChromaH264Encoder::makeX264Session,
                            [] { return SystemClock::shared().uptimeSeconds(); }) {}

// The factory and the clock are passed in, so sessions and the passing of time can be substituted.
// shared_ is its own allocation so that output handlers can refer to it weakly.
FullChromaH264Encoder::FullChromaH264Encoder(SessionFactory makeSession,
                                             std::function<double()> uptimeSeconds)
    : makeSession_(std::move(makeSession)),
      uptime_(std::move(uptimeSeconds)),
      shared_(std::make_shared<Shared>()) {}

FullChromaH264Encoder::~FullChromaH264Encoder() { release(); }

std::string FullChromaH264Encoder::implementationName() const { return "libx264 H.264 High 4:4:4"; }

int FullChromaH264Encoder::setCallback(EncodedImageCallback callback) {
  std::lock_guard lock(shared_->lock);
  shared_->callback = std::move(callback);
  return rtc::VideoCodecStatus::ok;
}

// The ratio is bits per second per pixel, not per frame. 1920x1080 has 2073600 pixels, so 8 Mbit/s
// gives about 3.86 and a ceiling of 22, while 20 needs at least 10368000 bit/s. Below 1.5 there is
// no ceiling, which leaves the quantiser to the session's rate control.
std::optional<int> FullChromaH264Encoder::ceilingFor(std::int64_t bitrate, int width, int height) {
  double pixels = std::max<double>(static_cast<double>(width) * height, 1);
  double bpp = static_cast<double>(bitrate) / pixels;
  if (bpp >= 5.0) return 20;
  if (bpp >= 3.0) return 22;
  if (bpp >= 1.5) return 26;
  return std::nullopt;
}

int FullChromaH264Encoder::startEncode(const rtc::VideoEncoderSettings& settings, int /*numberOfCores*/) {
  if (settings.width <= 0 || settings.height <= 0) return rtc::VideoCodecStatus::errParameter;
  width_ = settings.width;
  height_ = settings.height;
  bitrate_ = static_cast<std::int64_t>(settings.startBitrateKbps) * 1000;
  framerate_ = settings.maxFramerate == 0 ? 1 : static_cast<int>(settings.maxFramerate);
  // Set before resetSession(), which passes the ceiling on to the new session. The first ceiling
  // applies at once; only later changes have to wait until they are stable.
  floor_ = QualityFloor{ceilingFor(bitrate_, width_, height_), std::nullopt, 0};
  int bands = ColorConversion::bandsFor(static_cast<std::int64_t>(width_) * height_);
  if (!conversion_ || conversion_->bands() != bands) conversion_ = std::make_unique<ColorConversion>(bands);
  started_ = resetSession();
  return started_ ? rtc::VideoCodecStatus::ok : rtc::VideoCodecStatus::error;
}

// Replaces the session using the current size, ceiling and rate. The profile, configuration,
// ceiling and rate are all set before prepareToEncodeFrames(), where the x264 session opens its
// encoder with them. On failure session_ stays empty, and encode() tries again with the next
// frame.
bool FullChromaH264Encoder::resetSession() {
  if (session_) {
    session_->invalidate();
    session_.reset();
  }
  // Without the pool the next BGRA frame is converted in full, not patched.
  scalePool_.reset();
  scaleScratch_.reset();
  poolCurrent_ = false;

  auto session = makeSession_ ? makeSession_(width_, height_) : nullptr;
  if (!session) return false;
  if (!session->setProfileLevel(kProfileLevel)) {
    session->invalidate();
    return false;
  }
  session->configure(SessionConfiguration{});
  session_ = std::move(session);
  if (floor_.ceiling) session_->setMaxAllowedFrameQP(*floor_.ceiling);
  applyRate();
  if (!session_->prepareToEncodeFrames()) {
    session_->invalidate();
    session_.reset();
    return false;
  }
  // A new session shares no reference pictures with the old one, so its first picture has to be a
  // key frame.
  setNeedsKeyFrame();
  return true;
}

// Three sixteenths is 1.5 divided by 8 bits per byte: at 8000000 bit/s the limit is 1500000 bytes
// in any one second. A bitrate of 0 is not passed on, so the session keeps its previous rate.
void FullChromaH264Encoder::applyRate() {
  if (!session_ || bitrate_ < 1) return;
  // The hard limit is one and a half times the target over one second, in bytes.
  session_->setRate(bitrate_, bitrate_ * 3 / 16, 1.0, framerate_);
}

void FullChromaH264Encoder::setNeedsKeyFrame() {
  std::lock_guard lock(shared_->lock);
  shared_->needsKeyFrame = true;
}

// A frame rate of 0 keeps the current one. The quantiser ceiling is not touched here; encode()
// compares it with the new bitrate on the next frame.
int FullChromaH264Encoder::setBitrate(std::uint32_t bitrateKbps, std::uint32_t framerate) {
  bitrate_ = static_cast<std::int64_t>(bitrateKbps) * 1000;
  if (framerate != 0) framerate_ = static_cast<int>(framerate);
  applyRate();
  return rtc::VideoCodecStatus::ok;
}

int FullChromaH264Encoder::release() {
  if (timing_.frames > 0) {
    const double n = static_cast<double>(timing_.frames);
    char line[160];
    std::snprintf(line, sizeof line,
                  "Vorlan full-chroma encoder: %dx%d, %llu frames, %.2f ms converting and %.2f ms encoding "
                  "per frame",
                  width_, height_, static_cast<unsigned long long>(timing_.frames),
                  1000 * timing_.convertSeconds / n, 1000 * timing_.encodeSeconds / n);
    log(line);
    // Cleared so that a second release(), such as the destructor's, does not log the same frames
    // again.
    timing_ = {};
  }
  if (session_) {
    session_->invalidate();
    session_.reset();
  }
  scalePool_.reset();
  scaleScratch_.reset();
  poolCurrent_ = false;
  input_.reset();
  started_ = false;
  // The callback goes too, so it has to be set again before the encoder is reused.
  std::lock_guard lock(shared_->lock);
  shared_->callback = nullptr;
  return rtc::VideoCodecStatus::ok;
}

int FullChromaH264Encoder::encode(const rtc::VideoFrame& frame,
                                  const std::vector<rtc::VideoFrameType>& frameTypes) {
  bool hasCallback;
  {
    std::lock_guard lock(shared_->lock);
    hasCallback = static_cast<bool>(shared_->callback);
  }
  if (!hasCallback || !started_) return rtc::VideoCodecStatus::uninitialized;
  // A rebuild that failed earlier left no session; try again rather than stay silent for
  // the rest of the session.
  if (!session_ && !resetSession()) return rtc::VideoCodecStatus::error;

  const auto converting = std::chrono::steady_clock::now();
  auto picture = scaledIfNeeded(frame);
  if (!picture) return rtc::VideoCodecStatus::errParameter;
  const auto encoding = std::chrono::steady_clock::now();
  timing_.convertSeconds += std::chrono::duration<double>(encoding - converting).count();

  // Stored as a flag, not passed along, so the request survives a failed submission.
  if (std::find(frameTypes.begin(), frameTypes.end(), rtc::VideoFrameType::key) != frameTypes.end()) {
    setNeedsKeyFrame();
  }

  // A changed ceiling costs a new session and a key frame, so it has to hold for three seconds
  // first. At 1920x1080, falling from 6.5 to 6 Mbit/s moves the target from 22 to 26; if the rate
  // recovers within that time, the pending change is dropped and nothing is rebuilt.
  std::optional<int> target = ceilingFor(bitrate_, width_, height_);
  if (target == floor_.ceiling) {
    floor_.pending.reset();
  } else if (floor_.pending && *floor_.pending == target) {
    if (uptime_() - floor_.pendingSince >= kCeilingStableSeconds) {
      floor_.ceiling = target;
      floor_.pending.reset();
      // This drops scalePool_, but input_ still holds the buffer that the picture's planes point
      // into. If the rebuild fails, submit() reports an invalid session and the retry below builds
      // once more.
      resetSession();
    }
  } else {
    floor_.pending = target;
    floor_.pendingSince = uptime_();
  }

  int status = submit(*picture, frame);
  // One retry with the same picture. resetSession() has asked for a key frame, so the new session
  // starts with one.
  if (status == kInvalidSessionStatus && resetSession()) status = submit(*picture, frame);
  // Has to follow the last submit(), as the picture borrows its planes from this buffer. Letting
  // go here also leaves the pool with a single owner, so the next frame can reuse it.
  input_.reset();
  timing_.encodeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - encoding).count();
  ++timing_.frames;
  // A frame the session drops to hold the rate also has status 0, so success does not mean that
  // the callback ran.
  return status == 0 ? rtc::VideoCodecStatus::ok : rtc::VideoCodecStatus::error;
}

// Yields planes at the stream size by the cheapest route: 4:4:4 input of the right size is used
// without a copy, a BGRA frame that directly follows the last one has only its changed areas
// converted, and other input is converted or scaled whole.
std::optional<FullChromaH264Encoder::Picture> FullChromaH264Encoder::scaledIfNeeded(
    const rtc::VideoFrame& frame) {
  const auto& source = frame.buffer;
  if (!source || !conversion_) return std::nullopt;
  if (source->format() != rtc::PixelFormat::bgra && source->format() != rtc::PixelFormat::i444)
    return std::nullopt;
  bool rightSize = source->width() == width_ && source->height() == height_;
  // The frame says what changed since the one handed to this encoder before it.
  const bool follows =
      frame.changeSerial != 0 && frame.changeSerial == lastChangeSerial_ + 1 && frame.changedRects;
  // Patching needs consecutive serials: 42 may follow 41, but 43 after 41 means a missed frame
  // whose changes are unknown. Serial 0 never qualifies.
  lastChangeSerial_ = frame.changeSerial;
  const bool wasCurrent = poolCurrent_;
  // Cleared up front, so an early return or a frame that bypasses the pool forces a full
  // conversion next time.
  poolCurrent_ = false;
  bool changesKnown = false;

  if (rightSize && source->format() == rtc::PixelFormat::i444) {
    input_ = source;
  } else {
    // The pool is only reused while no earlier picture still holds it.
    if (scalePool_ && scalePool_.use_count() > 1) scalePool_.reset();
    const bool kept = scalePool_ != nullptr;
    if (!scalePool_) scalePool_ = rtc::VideoFrameBuffer::allocate(rtc::PixelFormat::i444, width_, height_);
    if (!scalePool_) return std::nullopt;
    auto& out = *scalePool_;
    const rtc::VideoFrameBuffer* planar = source.get();
    if (source->format() == rtc::PixelFormat::bgra && rightSize && kept && wasCurrent && follows) {
      // Only what changed: the rest of the pool still holds the previous frame.
      std::vector<ColorConversion::Area> areas;
      for (const auto& r : *frame.changedRects) areas.push_back({r.x, r.y, r.width, r.height});
      conversion_->bgraToI444(source->data(0), source->stride(0), width_, height_, areas,
                              {out.mutableData(0), out.stride(0), out.mutableData(1), out.stride(1),
                               out.mutableData(2), out.stride(2)});
      // Kept in a member because the returned picture points to the list, which has to outlive
      // this call.
      changed_ = *frame.changedRects;
      changesKnown = true;
      planar = &out;
    } else if (source->format() == rtc::PixelFormat::bgra) {
      // Converted at the source size and scaled as planes: libyuv's planar scalers keep flat
      // colours exact, its BGRA scalers lose up to two levels.
      rtc::VideoFrameBuffer* converted = &out;
      // At the right size the conversion writes straight into the pool and the scaling step is
      // skipped. Otherwise it goes through a scratch buffer, kept as long as the source size stays
      // the same.
      if (!rightSize) {
        if (!scaleScratch_ || scaleScratch_->width() != source->width() ||
            scaleScratch_->height() != source->height()) {
          scaleScratch_ =
              rtc::VideoFrameBuffer::allocate(rtc::PixelFormat::i444, source->width(), source->height());
        }
        if (!scaleScratch_) return std::nullopt;
        converted = scaleScratch_.get();
      }
      conversion_->bgraToI444(source->data(0), source->stride(0), source->width(), source->height(),
                              {converted->mutableData(0), converted->stride(0), converted->mutableData(1),
                               converted->stride(1), converted->mutableData(2), converted->stride(2)});
      planar = converted;
    }
    if (planar != &out &&
        libyuv::I444Scale(planar->data(0), planar->stride(0), planar->data(1), planar->stride(1),
                          planar->data(2), planar->stride(2), planar->width(), planar->height(),
                          out.mutableData(0), out.stride(0), out.mutableData(1), out.stride(1),
                          out.mutableData(2), out.stride(2), width_, height_, libyuv::kFilterBox) != 0) {
      return std::nullopt;
    }
    input_ = scalePool_;
    // A scaled picture does not count as current: the changed rectangles are in source coordinates
    // and could not be applied to it.
    poolCurrent_ = rightSize && source->format() == rtc::PixelFormat::bgra;
  }
  // The plane pointers are borrowed from input_. A null change list makes the x264 session treat
  // the whole picture as changed.
  return Picture{{input_->data(0), input_->data(1), input_->data(2)},
                 {input_->stride(0), input_->stride(1), input_->stride(2)},
                 width_,
                 height_,
                 changesKnown ? &changed_ : nullptr};
}

int FullChromaH264Encoder::submit(const Picture& picture, const rtc::VideoFrame& frame) {
  if (!session_) return kInvalidSessionStatus;
  bool forceKeyFrame;
  {
    // Read and cleared in one step before encoding, so a request raised while the frame is being
    // encoded stays set for the next one.
    std::lock_guard lock(shared_->lock);
    forceKeyFrame = shared_->needsKeyFrame;
    shared_->needsKeyFrame = false;
  }

  // A handler that runs after the encoder is gone finds the weak reference expired and does
  // nothing. Everything else it needs is captured by value.
  std::weak_ptr<Shared> weak = shared_;
  int width = width_;
  int height = height_;
  std::int64_t timestampNs = frame.timestampNs;
  rtc::VideoRotation rotation = frame.rotation;
  std::int64_t encodeStartMs = milliseconds(uptime_());
  auto uptime = uptime_;
  auto handler = [weak, width, height, timestampNs, rotation, encodeStartMs, uptime](
                     int status, const EncodedSample* sample) {
    auto shared = weak.lock();
    if (!shared) return;
    auto needKeyFrame = [&] {
      std::lock_guard lock(shared->lock);
      shared->needsKeyFrame = true;
    };
    // A successful status without a sample means the session produced no picture, which is
    // answered with a key frame as well.
    if (status != 0 || !sample) return needKeyFrame();
    auto converted = encodedImage(*sample);
    // Without this frame the receiver's reference chain is broken: start a new one.
    if (!converted) return needKeyFrame();

    rtc::EncodedImage image;
    image.data = std::move(converted->first);
    image.frameType = converted->second ? rtc::VideoFrameType::key : rtc::VideoFrameType::delta;
    image.encodedWidth = width;
    image.encodedHeight = height;
    image.timestampNs = timestampNs;
    image.rotation = rotation;
    image.contentType = rtc::VideoContentType::screenshare;
    image.qp = -1;
    image.encodeStartMs = encodeStartMs;
    image.encodeFinishMs = milliseconds(uptime());

    EncodedImageCallback callback;
    {
      // Copied out so that the lock is not held while the callback runs.
      std::lock_guard lock(shared->lock);
      callback = shared->callback;
    }
    if (callback) callback(image);
  };

  int status = session_->encodeFrame(picture, frame.timestampNs, forceKeyFrame, std::move(handler));
  // The flag was already cleared above, so a key frame that failed has to be requested again.
  if (status != 0 && forceKeyFrame) setNeedsKeyFrame();
  return status;
}

// A sample without the notSync mark counts as a key frame. Key frames carry the parameter sets in
// front, so a receiver can start decoding at any of them.
std::optional<std::pair<std::vector<std::uint8_t>, bool>> FullChromaH264Encoder::encodedImage(
    const EncodedSample& sample) {
  if (!sample.data || !sample.format) return std::nullopt;
  bool keyFrame = !sample.notSync.value_or(false);
  const FormatDescription& format = *sample.format;
  if (!format.nalLengthSize) return std::nullopt;
  std::vector<std::vector<std::uint8_t>> parameterSets;
  if (keyFrame) {
    if (format.parameterSetCount < 0 ||
        format.parameterSets.size() < static_cast<std::size_t>(format.parameterSetCount)) {
      return std::nullopt;
    }
    parameterSets.assign(format.parameterSets.begin(),
                         format.parameterSets.begin() + format.parameterSetCount);
  }
  auto bytes = annexB(*sample.data, *format.nalLengthSize, parameterSets);
  if (!bytes) return std::nullopt;
  return std::pair{std::move(*bytes), keyFrame};
}

// Replaces each big-endian length prefix with a start code: with 4-byte lengths, 00 00 00 02 65 88
// becomes 00 00 00 01 65 88. Parameter sets come first, each behind its own start code. A
// truncated prefix, a zero length or a length past the end rejects the whole picture.
std::optional<std::vector<std::uint8_t>> FullChromaH264Encoder::annexB(
    std::span<const std::uint8_t> data, int nalLengthSize,
    const std::vector<std::vector<std::uint8_t>>& parameterSets) {
  if (nalLengthSize < 1 || nalLengthSize > 4) return std::nullopt;
  std::size_t reserve = data.size() + 16;
  for (const auto& set : parameterSets) reserve += set.size() + 4;
  std::vector<std::uint8_t> out;
  out.reserve(reserve);
  for (const auto& set : parameterSets) {
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    out.insert(out.end(), set.begin(), set.end());
  }
  std::size_t offset = 0;
  const auto headerSize = static_cast<std::size_t>(nalLengthSize);
  while (offset < data.size()) {
    if (data.size() - offset < headerSize) return std::nullopt;
    std::size_t length = 0;
    for (std::size_t i = 0; i < headerSize; ++i) length = (length << 8) | data[offset + i];
    offset += headerSize;
    // Comparing with the bytes that remain avoids adding offset and length, a sum that could wrap.
    if (length < 1 || length > data.size() - offset) return std::nullopt;
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
               data.begin() + static_cast<std::ptrdiff_t>(offset + length));
    offset += length;
  }
  return out;
}

}  // namespace vorlan

/*
 * Turns the grabber's pointer image into PNG bytes with its size and hot spot, and hands out the
 * same picture again while the image is unchanged. The grabber is asked before the mutex is taken;
 * the mutex covers the comparison, the encoding and the stored result.
 */
#include "Platform/Linux/X11CursorImages.h"

#include <QBuffer>
#include <QImage>

namespace vorlan::platform {

X11CursorImages::X11CursorImages(std::shared_ptr<ScreenGrabber> grabber) : grabber_(std::move(grabber)) {}

std::vector<std::uint8_t> X11CursorImages::encodePNG(const CursorImage& image) {
  // QImage reads the pixel vector in place, so a vector shorter than width times height would be
  // read past its end.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() < std::size_t(image.width) * std::size_t(image.height))
    return {};
  QImage picture(reinterpret_cast<const uchar*>(image.pixels.data()), image.width, image.height,
                 image.width * 4, QImage::Format_ARGB32_Premultiplied);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!picture.save(&buffer, "PNG")) return {};
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::optional<CursorPicture> X11CursorImages::current() {
  auto image = grabber_ ? grabber_->cursorImage() : nullptr;
  std::lock_guard lock(mutex_);
  if (!image) return std::nullopt;
  if (image == last_ || (last_ && image->serial == last_->serial && image->pixels == last_->pixels &&
                         image->hotX == last_->hotX && image->hotY == last_->hotY))
    return lastPicture_;
  last_ = image;
  // Cleared before encoding, so an image that cannot be encoded also answers nothing on later
  // calls, not the previous picture.
  lastPicture_.reset();
  auto png = encodePNG(*image);
  if (png.empty()) return std::nullopt;
  CursorPicture picture;
  picture.png = std::move(png);
  picture.pixelWidth = image->width;
  picture.pixelHeight = image->height;
  picture.pointWidth = image->width;
  picture.pointHeight = image->height;
  picture.hotX = image->hotX;
  picture.hotY = image->hotY;
  lastPicture_ = picture;
  return lastPicture_;
}

}  // namespace vorlan::platform

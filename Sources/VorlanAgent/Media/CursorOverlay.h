#pragma once

#include <cstdint>

#include "Platform/ScreenGrabber.h"

namespace vorlan {

// Draws the pointer into a 32-bit B G R X picture: the cursor's premultiplied pixels over the
// picture's, with its hot spot at (x, y) of the picture. Only the part inside `clip` (and the
// picture) is touched. Returns the rectangle of the picture it covers, clipped; empty when
// the cursor lies outside.
platform::PixelRect drawCursor(std::uint8_t* pixels, int stride, int width, int height,
                               const platform::CursorImage& cursor, int x, int y,
                               const platform::PixelRect& clip);

// The rectangle the cursor covers with its hot spot at (x, y), unclipped.
platform::PixelRect cursorRect(const platform::CursorImage& cursor, int x, int y);

}  // namespace vorlan

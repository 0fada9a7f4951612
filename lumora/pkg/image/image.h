// The image library: rectangles, colours and the image kinds, with full-range JFIF RGB <-> YCbCr.
//
// Include this header for all of it; the pieces are:
//   geom.h      Point, Rectangle, Rect
//   color.h     Color64 (16-bit premultiplied RGBA), the pixel records, colour conversions
//   core.h      Kind, Image, Drawable, Bytes (what every image promises about its storage)
//   rgba.h      RGBA, RGBA64, NRGBA, NRGBA64
//   gray.h      Gray, Gray16, Alpha, Alpha16
//   cmyk.h      CMYK
//   paletted.h  Paletted, Palette
//   ycbcr.h     YCbCr, YCbCrPacked, NYCbCrA, YCbCrSubsampleRatio, ChromaRect
#pragma once

#include "lumora/pkg/image/cmyk.h"
#include "lumora/pkg/image/color.h"
#include "lumora/pkg/image/core.h"
#include "lumora/pkg/image/geom.h"
#include "lumora/pkg/image/gray.h"
#include "lumora/pkg/image/paletted.h"
#include "lumora/pkg/image/rgba.h"
#include "lumora/pkg/image/ycbcr.h"

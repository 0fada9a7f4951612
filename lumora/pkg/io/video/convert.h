// Colour conversion of whole images: any image to planar YCbCr 4:2:0 for encoders, and between
// RGBA and YCbCr 4:4:4.
//
// Converters never write into their input: a frame may be shared by every reader of a
// broadcaster. Storage that a converter keeps from frame to frame is storage that it allocated
// itself, so taking over the planes of an input frame never makes it writable.
//
// Any rectangle converts correctly, also with odd edges, off the origin, or over strides wider
// than its rows. A 4:2:0 result has the chroma planes of its rectangle (rounded up at odd edges):
// a chroma block that lies partly outside the image is the average of its samples inside it.
#pragma once

#include "lumora/pkg/image/image.h"
#include "lumora/pkg/io/video/video.h"

namespace lumora::video {

// A transform whose reader turns every frame into a YCbCr 4:2:0 image.
//
// A 4:2:0 input is handed on as a description of the same planes, with no copy; 4:4:4 and 4:2:2
// inputs keep their Y plane and get chroma planes of the reader's own; interleaved 4:2:2
// (YCbCrPacked) is converted in one pass into planes of the reader's own, with the bytes of
// splitting it into 4:2:2 planes first; any other kind is converted into planes of the reader's
// own. The returned image is one object that the next
// `Read` refills: finish with a frame before asking for the next. One thread at a time.
//
// Errors come with a null image and leave the reader usable: the wrapped reader's error
// unchanged; "unsupported pixel format: <ratio>" for YCbCr with a ratio other than 4:4:4, 4:2:2
// or 4:2:0; an error for a null image and for planes shorter than their rectangle needs.
[[nodiscard]] ReaderPtr ToI420(ReaderPtr r);

// Makes dst a YCbCr 4:4:4 image of src. A YCbCr src is taken over as it is (dst describes the
// same planes, whatever the ratio; no pixel is read). A YCbCrPacked src whose plane holds its
// rectangle is split into 4:2:2 planes (luma stride = width, chroma stride = the width of its
// ChromaRect). Any other src is converted into a packed array that dst owns (strides = width),
// reused from an earlier call when it has room. A null dst
// stops the process with "dst can't be nil".
void imageToYCbCr(image::YCbCr* dst, const image::Image& src);

// Makes dst an RGBA image of src: an RGBA src is taken over as it is, any other is converted into
// a packed array that dst owns (stride = 4 × width), reused when it has room. A null dst stops the
// process with "dst can't be nil".
void imageToRGBA(image::RGBA* dst, const image::Image& src);

}  // namespace lumora::video

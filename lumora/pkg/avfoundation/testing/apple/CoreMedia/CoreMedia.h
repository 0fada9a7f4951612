// Test double: the part of CoreMedia that the capture binding uses, declared as in Apple's
// <CoreMedia/CMSampleBuffer.h> and <CMFormatDescription.h>. Implemented by fake_apple.mm.
#pragma once

#include <CoreVideo/CoreVideo.h>

typedef long CMItemCount;
typedef uint32_t FourCharCode;
typedef struct opaqueCMSampleBuffer* CMSampleBufferRef;
typedef const struct opaqueCMFormatDescription* CMFormatDescriptionRef;
typedef CMFormatDescriptionRef CMVideoFormatDescriptionRef;

typedef struct {
  int32_t width;
  int32_t height;
} CMVideoDimensions;

extern "C" {
CMItemCount CMSampleBufferGetNumSamples(CMSampleBufferRef _Nonnull sbuf);
Boolean CMSampleBufferIsValid(CMSampleBufferRef _Nonnull sbuf);
Boolean CMSampleBufferDataIsReady(CMSampleBufferRef _Nonnull sbuf);
CVImageBufferRef _Nullable CMSampleBufferGetImageBuffer(CMSampleBufferRef _Nonnull sbuf);
FourCharCode CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef _Nonnull desc);
CMVideoDimensions CMVideoFormatDescriptionGetDimensions(
    CMVideoFormatDescriptionRef _Nonnull videoDesc);
}

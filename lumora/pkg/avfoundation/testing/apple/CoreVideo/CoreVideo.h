// Test double: the part of CoreVideo that the capture binding uses, declared as in Apple's
// <CoreVideo/CVBuffer.h>, <CVImageBuffer.h>, <CVPixelBuffer.h> and <CVReturn.h>. Implemented by
// fake_apple.mm.
#pragma once

#include <stddef.h>
#include <stdint.h>

// One byte wide, with any non-zero value meaning true; test it directly rather than comparing it
// with 1.
typedef unsigned char Boolean;
typedef uint32_t OSType;
typedef int32_t CVReturn;
typedef uint64_t CVOptionFlags;
typedef const struct __CFString* CFStringRef;

enum : CVReturn { kCVReturnSuccess = 0, kCVReturnError = -6660 };

// One pointer type under three names: a pixel buffer goes to CVBufferRetain without a cast, and
// the compiler does not check that an image buffer really is a pixel buffer.
typedef struct __CVBuffer* CVBufferRef;
typedef CVBufferRef CVImageBufferRef;
typedef CVImageBufferRef CVPixelBufferRef;

typedef CVOptionFlags CVPixelBufferLockFlags;
// The unlock must pass the same flags as the lock it ends.
enum : CVPixelBufferLockFlags { kCVPixelBufferLock_ReadOnly = 0x00000001 };

// The values of Apple's four-character literals ('420f', '2vuy', 'yuvs', 'y420').
enum : OSType {
  // The first character sits in the highest byte: '4' is 0x34, '2' 0x32, '0' 0x30 and 'f' 0x66.
  kCVPixelFormatType_420YpCbCr8BiPlanarFullRange = 0x34323066,
  kCVPixelFormatType_422YpCbCr8 = 0x32767579,
  kCVPixelFormatType_422YpCbCr8_yuvs = 0x79757673,
  kCVPixelFormatType_420YpCbCr8Planar = 0x79343230,
};

extern "C" {
extern const CFStringRef _Nonnull kCVPixelBufferPixelFormatTypeKey;
extern const CFStringRef _Nonnull kCVPixelBufferWidthKey;
extern const CFStringRef _Nonnull kCVPixelBufferHeightKey;

CVBufferRef _Nullable CVBufferRetain(CVBufferRef _Nullable buffer);
void CVBufferRelease(CVBufferRef _Nullable buffer);

// Base addresses may be read only between a successful lock and its unlock.
CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef _Nonnull pixelBuffer,
                                      CVPixelBufferLockFlags lockFlags);
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef _Nonnull pixelBuffer,
                                        CVPixelBufferLockFlags unlockFlags);
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef _Nonnull pixelBuffer);
size_t CVPixelBufferGetWidth(CVPixelBufferRef _Nonnull pixelBuffer);
size_t CVPixelBufferGetHeight(CVPixelBufferRef _Nonnull pixelBuffer);
// Can exceed the bytes of the visible pixels: a UYVY row 6 pixels wide holds 12 bytes but may span
// 16. Step by this value, not by the width.
size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef _Nonnull pixelBuffer);
void* _Nullable CVPixelBufferGetBaseAddress(CVPixelBufferRef _Nonnull pixelBuffer);
Boolean CVPixelBufferIsPlanar(CVPixelBufferRef _Nonnull pixelBuffer);
size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef _Nonnull pixelBuffer);
size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef _Nonnull pixelBuffer, size_t planeIndex);
size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef _Nonnull pixelBuffer, size_t planeIndex);
size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef _Nonnull pixelBuffer, size_t planeIndex);
void* _Nullable CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef _Nonnull pixelBuffer,
                                                   size_t planeIndex);
}

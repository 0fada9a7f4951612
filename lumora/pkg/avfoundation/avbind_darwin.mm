// The AVBind API on macOS, on AVFoundation, CoreMedia and CoreVideo.
//
// Memory: manual reference counting (this file is built with -fno-objc-arc). Every object made
// here with alloc/init is released on every path; autoreleased objects live in the pool that each
// API function sets up on entry and drains on return.
//
// A running capture is one `AVBindCapture` record in the session's `refCaptureSession`: it holds
// the AVCaptureSession, the video data output and the sample-buffer delegate (strong references;
// the record does not rely on the output keeping its delegate alive). The delegate runs on its
// own serial queue ("captureQueue"), one queue per open, and hands every frame over tightly
// packed: rows as long as the image is wide, planes back to back, whatever the row padding of the
// platform's pixel buffer. A session runtime error or the device's disconnection ends the capture
// with one last callback (len AVBindCaptureEnded), run on the same queue.
//
// Device identifiers are cut to 64 bytes when listed; a device whose identifier was cut is found
// again by comparing the cut form with the identifiers that discovery reports.
#import <AVFoundation/AVFoundation.h>
#import <CoreMedia/CoreMedia.h>
#import <CoreVideo/CoreVideo.h>
#import <Foundation/Foundation.h>
#include <dispatch/dispatch.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lumora/pkg/avfoundation/avfoundation.h"

#if __has_feature(objc_arc)
#error "avbind_darwin.mm uses manual reference counting: build it with -fno-objc-arc"
#endif

namespace {

constexpr const char* kStatusNullArgument = "One of the arguments was null";
constexpr const char* kStatusUnsupportedMediaType = "Unsupported media type";
constexpr const char* kStatusInitDevice = "Failed to init device";
constexpr const char* kStatusUnsupportedFormat = "Unsupported frame format";
constexpr const char* kStatusAlreadyCapturing = "Session is already capturing";
constexpr const char* kStatusDeviceError = "Failed to read a frame from the device";
constexpr const char* kStatusDisconnected = AVBindStatusDisconnected;

AVBindDevice g_devices[AVBindMaxDevices];
int g_video_count = 0;

struct FourCCEntry {
  AVBindFrameFormat format;
  OSType fourcc;
};

constexpr FourCCEntry kFourCCs[] = {
    {AVBindFrameFormatI420, kCVPixelFormatType_420YpCbCr8Planar},             // y420
    {AVBindFrameFormatNV21, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange},  // 420f
    {AVBindFrameFormatYUY2, kCVPixelFormatType_422YpCbCr8_yuvs},              // yuvs
    {AVBindFrameFormatUYVY, kCVPixelFormatType_422YpCbCr8},                   // 2vuy
};

STATUS frameFormatToFourCC(AVBindFrameFormat format, OSType* fourcc) {
  for (const FourCCEntry& e : kFourCCs) {
    if (e.format == format) {
      *fourcc = e.fourcc;
      return nullptr;
    }
  }
  return kStatusUnsupportedFormat;
}

STATUS frameFormatFromFourCC(OSType fourcc, AVBindFrameFormat* format) {
  for (const FourCCEntry& e : kFourCCs) {
    if (e.fourcc == fourcc) {
      *format = e.format;
      return nullptr;
    }
  }
  return kStatusUnsupportedFormat;
}

class AutoreleasePool {
 public:
  AutoreleasePool() : pool_([[NSAutoreleasePool alloc] init]) {}
  ~AutoreleasePool() { [pool_ drain]; }
  AutoreleasePool(const AutoreleasePool&) = delete;
  AutoreleasePool& operator=(const AutoreleasePool&) = delete;

 private:
  NSAutoreleasePool* pool_;
};

// One plane of a tightly packed frame.
struct PlaneShape {
  size_t rowBytes;
  size_t rows;
};

// The planes of a frame of the format, in the order the host side reads them; 0 for sizes the
// formats cannot hold (odd or not positive).
size_t TightPlanes(AVBindFrameFormat format, int32_t width, int32_t height, PlaneShape out[3]) {
  if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) return 0;
  const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
  switch (format) {
    case AVBindFrameFormatI420:
      out[0] = {w, h};
      out[1] = {w / 2, h / 2};
      out[2] = {w / 2, h / 2};
      return 3;
    case AVBindFrameFormatNV21:
      out[0] = {w, h};
      out[1] = {w, h / 2};
      return 2;
    case AVBindFrameFormatYUY2:
    case AVBindFrameFormatUYVY:
      out[0] = {2 * w, h};
      return 1;
    case AVBindFrameFormatMJPEG:
      return 0;
  }
  return 0;
}

bool CutUIDEquals(NSString* uniqueID, const AVBindDevice& device) {
  const char* utf8 = [uniqueID UTF8String];
  if (utf8 == nullptr) return false;
  const size_t n = strnlen(utf8, AVBindMaxUIDLength);
  return n == strnlen(device.uid, sizeof device.uid) && std::memcmp(utf8, device.uid, n) == 0;
}

NSArray* DiscoveredDevices(AVMediaType mediaType) {
  // These names serve every macOS version with discovery sessions; macOS 14 deprecates two of
  // them in favour of names that older versions lack.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
  id types[] = {AVCaptureDeviceTypeBuiltInWideAngleCamera, AVCaptureDeviceTypeBuiltInMicrophone,
                AVCaptureDeviceTypeExternalUnknown};
#pragma clang diagnostic pop
  NSArray* deviceTypes = [NSArray arrayWithObjects:types count:3];
  AVCaptureDeviceDiscoverySession* discovery = [AVCaptureDeviceDiscoverySession
      discoverySessionWithDeviceTypes:deviceTypes
                            mediaType:mediaType
                             position:AVCaptureDevicePositionUnspecified];
  return [discovery devices];
}

// The device of a record, autoreleased; nil when it is gone.
AVCaptureDevice* FindDevice(const AVBindDevice& device) {
  const size_t n = strnlen(device.uid, sizeof device.uid);
  NSString* uid = [[[NSString alloc] initWithBytes:device.uid
                                            length:n
                                          encoding:NSUTF8StringEncoding] autorelease];
  if (uid != nil) {
    if (AVCaptureDevice* d = [AVCaptureDevice deviceWithUniqueID:uid]) return d;
  }
  if (n < AVBindMaxUIDLength) return nil;
  // A listed identifier of 64 bytes may have been cut from a longer one.
  for (AVMediaType type : {AVMediaTypeVideo, AVMediaTypeAudio}) {
    for (AVCaptureDevice* d in DiscoveredDevices(type)) {
      if (CutUIDEquals([d uniqueID], device)) return d;
    }
  }
  return nil;
}

}  // namespace

// The sample-buffer delegate of one capture. Frames are handled on its queue only; `mEnded`,
// once set there, stops every later delivery.
@interface VideoDataDelegate : NSObject <AVCaptureVideoDataOutputSampleBufferDelegate> {
 @private
  AVBindDataCallback mCallback;
  void* mPUserData;
  AVBindFrameFormat mFormat;
  OSType mFourCC;
  int32_t mWidth;
  int32_t mHeight;
  dispatch_queue_t mQueue;
  NSString* mDeviceID;
  BOOL mEnded;
  std::vector<uint8_t>* mScratch;
}
@property(nonatomic, assign) AVBindDataCallback mCallback;
@property(nonatomic, assign) void* mPUserData;
- (instancetype)init:(AVBindDataCallback)callback withUserData:(void*)userData;
// The frames to expect, the queue the delegate runs on (retained) and the device's identifier.
- (void)setFormat:(AVBindFrameFormat)format
           fourCC:(OSType)fourcc
            width:(int32_t)width
           height:(int32_t)height
            queue:(dispatch_queue_t)queue
         deviceID:(NSString*)deviceID;
- (dispatch_queue_t)queue;
// On the queue: no callback runs after this returns.
- (void)endQuietly;
- (void)sessionRuntimeError:(NSNotification*)notification;
- (void)deviceWasDisconnected:(NSNotification*)notification;
@end

namespace {

struct PendingEnd {
  VideoDataDelegate* delegate;  // retained until the end has run
  STATUS status;
};

void RunEnd(void* context);
void EndQuietly(void* context) { [static_cast<VideoDataDelegate*>(context) endQuietly]; }

}  // namespace

@implementation VideoDataDelegate
@synthesize mCallback;
@synthesize mPUserData;

- (instancetype)init:(AVBindDataCallback)callback withUserData:(void*)userData {
  self = [super init];
  if (self != nil) {
    mCallback = callback;
    mPUserData = userData;
    mScratch = new std::vector<uint8_t>();
  }
  return self;
}

- (void)dealloc {
  if (mQueue != nullptr) dispatch_release(mQueue);
  [mDeviceID release];
  delete mScratch;
  [super dealloc];
}

- (void)setFormat:(AVBindFrameFormat)format
           fourCC:(OSType)fourcc
            width:(int32_t)width
           height:(int32_t)height
            queue:(dispatch_queue_t)queue
         deviceID:(NSString*)deviceID {
  NSString* copy = [deviceID copy];
  [mDeviceID release];
  mDeviceID = copy;
  mFormat = format;
  mFourCC = fourcc;
  mWidth = width;
  mHeight = height;
  dispatch_retain(queue);
  if (mQueue != nullptr) dispatch_release(mQueue);
  mQueue = queue;
}

- (dispatch_queue_t)queue {
  return mQueue;
}

- (void)endQuietly {
  mEnded = YES;
}

- (void)endWithStatus:(STATUS)status {
  if (mEnded) return;
  mEnded = YES;
  mCallback(mPUserData, const_cast<char*>(status), AVBindCaptureEnded);
}

// Notifications arrive on any thread; the end runs on the capture queue, after the frame being
// handled, so that no frame follows it.
- (void)postEnd:(STATUS)status {
  [self retain];
  dispatch_async_f(mQueue, new PendingEnd{self, status}, RunEnd);
}

- (void)sessionRuntimeError:(NSNotification*)notification {
  (void)notification;
  [self postEnd:kStatusDeviceError];
}

// Observed for every device: compared by identifier rather than by object identity.
- (void)deviceWasDisconnected:(NSNotification*)notification {
  id device = [notification object];
  if (![device isKindOfClass:[AVCaptureDevice class]]) return;
  if (![[static_cast<AVCaptureDevice*>(device) uniqueID] isEqual:mDeviceID]) return;
  [self postEnd:kStatusDisconnected];
}

// Hands the locked pixel buffer over, tightly packed. Buffers of another pixel format or size than
// the one asked for, or whose planes do not cover the frame, are dropped.
- (void)deliverPixelBuffer:(CVPixelBufferRef)pixelBuffer {
  if (CVPixelBufferGetPixelFormatType(pixelBuffer) != mFourCC) return;
  if (CVPixelBufferGetWidth(pixelBuffer) != static_cast<size_t>(mWidth) ||
      CVPixelBufferGetHeight(pixelBuffer) != static_cast<size_t>(mHeight)) {
    return;
  }
  PlaneShape shapes[3];
  const size_t planes = TightPlanes(mFormat, mWidth, mHeight, shapes);
  if (planes == 0) return;
  const uint8_t* bases[3] = {};
  size_t strides[3] = {};
  if (planes == 1) {
    if (CVPixelBufferIsPlanar(pixelBuffer)) return;
    bases[0] = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(pixelBuffer));
    strides[0] = CVPixelBufferGetBytesPerRow(pixelBuffer);
  } else {
    if (!CVPixelBufferIsPlanar(pixelBuffer) || CVPixelBufferGetPlaneCount(pixelBuffer) != planes) {
      return;
    }
    for (size_t i = 0; i < planes; ++i) {
      if (CVPixelBufferGetHeightOfPlane(pixelBuffer, i) < shapes[i].rows) return;
      bases[i] = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pixelBuffer, i));
      strides[i] = CVPixelBufferGetBytesPerRowOfPlane(pixelBuffer, i);
    }
  }
  size_t total = 0;
  bool inPlace = true;
  for (size_t i = 0; i < planes; ++i) {
    if (bases[i] == nullptr || strides[i] < shapes[i].rowBytes) return;
    if (strides[i] != shapes[i].rowBytes || bases[i] != bases[0] + total) inPlace = false;
    total += shapes[i].rowBytes * shapes[i].rows;
  }
  if (total > static_cast<size_t>(INT_MAX)) return;
  if (inPlace) {
    mCallback(mPUserData, const_cast<uint8_t*>(bases[0]), static_cast<int>(total));
    return;
  }
  mScratch->resize(total);
  uint8_t* out = mScratch->data();
  for (size_t i = 0; i < planes; ++i) {
    for (size_t r = 0; r < shapes[i].rows; ++r) {
      std::memcpy(out, bases[i] + r * strides[i], shapes[i].rowBytes);
      out += shapes[i].rowBytes;
    }
  }
  mCallback(mPUserData, mScratch->data(), static_cast<int>(total));
}

- (void)captureOutput:(AVCaptureOutput*)output
    didOutputSampleBuffer:(CMSampleBufferRef)sampleBuffer
           fromConnection:(AVCaptureConnection*)connection {
  (void)output;
  (void)connection;
  if (mEnded) return;
  if (CMSampleBufferGetNumSamples(sampleBuffer) != 1 || !CMSampleBufferIsValid(sampleBuffer) ||
      !CMSampleBufferDataIsReady(sampleBuffer)) {
    return;
  }
  CVImageBufferRef image = CMSampleBufferGetImageBuffer(sampleBuffer);
  if (image == nullptr) return;
  CVBufferRetain(image);
  if (CVPixelBufferLockBaseAddress(image, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess) {
    CVBufferRelease(image);
    return;
  }
  [self deliverPixelBuffer:image];
  CVPixelBufferUnlockBaseAddress(image, kCVPixelBufferLock_ReadOnly);
  CVBufferRelease(image);
}
@end

namespace {

void RunEnd(void* context) {
  auto* pending = static_cast<PendingEnd*>(context);
  [pending->delegate endWithStatus:pending->status];
  [pending->delegate release];
  delete pending;
}

}  // namespace

// What a running capture holds; released as a whole once the capture has stopped.
@interface AVBindCapture : NSObject {
 @public
  AVCaptureSession* session;
  AVCaptureVideoDataOutput* output;
  VideoDataDelegate* delegate;
}
@end

@implementation AVBindCapture
- (void)dealloc {
  [delegate release];
  [output release];
  [session release];
  [super dealloc];
}
@end

namespace {

// Stops the record's capture and waits for a callback that is running; afterwards no callback
// runs for it.
void StopCapture(PAVBindSession pSession) {
  AVBindCapture* capture = static_cast<AVBindCapture*>(pSession->refCaptureSession);
  if (capture == nil) return;
  AutoreleasePool pool;
  VideoDataDelegate* delegate = capture->delegate;
  if (delegate != nil) [[NSNotificationCenter defaultCenter] removeObserver:delegate];
  [capture->session stopRunning];
  if (capture->output != nil) [capture->output setSampleBufferDelegate:nil queue:nullptr];
  if (delegate != nil) dispatch_sync_f([delegate queue], delegate, EndQuietly);
  [capture release];
  pSession->refCaptureSession = nullptr;
}

}  // namespace

extern "C" {

STATUS AVBindDevices(AVBindMediaType mediaType, PAVBindDevice* ppDevices, int* pLen) {
  if (mediaType > AVBindMediaTypeAudio) return kStatusUnsupportedMediaType;
  if (ppDevices == nullptr || pLen == nullptr) return kStatusNullArgument;
  AutoreleasePool pool;
  NSArray* devices =
      DiscoveredDevices(mediaType == AVBindMediaTypeVideo ? AVMediaTypeVideo : AVMediaTypeAudio);
  int n = 0;
  for (AVCaptureDevice* device in devices) {
    if (n == AVBindMaxDevices) break;
    AVBindDevice& entry = g_devices[n++];
    std::memset(entry.uid, 0, sizeof entry.uid);
    if (const char* uid = [[device uniqueID] UTF8String]) {
      std::memcpy(entry.uid, uid, strnlen(uid, AVBindMaxUIDLength));
    }
  }
  if (mediaType == AVBindMediaTypeVideo) g_video_count = n;
  *ppDevices = g_devices;
  *pLen = n;
  return nullptr;
}

// A camera here has no device node or bus that the platform names.
STATUS AVBindDeviceLocation(int index, const char** ppNode, const char** ppBus) {
  if (ppNode == nullptr || ppBus == nullptr) return kStatusNullArgument;
  if (index < 0 || index >= g_video_count) return "Device index out of range";
  *ppNode = "";
  *ppBus = "";
  return nullptr;
}

STATUS AVBindSessionInit(AVBindDevice device, PAVBindSession* ppSessionResult) {
  if (ppSessionResult == nullptr) return kStatusNullArgument;
  auto* session = new AVBindSession;
  session->device = device;
  session->device.uid[AVBindMaxUIDLength] = '\0';
  session->refCaptureSession = nullptr;
  *ppSessionResult = session;
  return nullptr;
}

STATUS AVBindSessionFree(PAVBindSession* ppSession) {
  if (ppSession == nullptr || *ppSession == nullptr) return kStatusNullArgument;
  // A capture left running would call back into a reader that its owner is about to free.
  StopCapture(*ppSession);
  delete *ppSession;
  *ppSession = nullptr;
  return nullptr;
}

STATUS AVBindSessionProperties(PAVBindSession pSession, PAVBindMediaProperty* ppProperties,
                               int* pLen) {
  if (pSession == nullptr || ppProperties == nullptr || pLen == nullptr) {
    return kStatusNullArgument;
  }
  AutoreleasePool pool;
  AVCaptureDevice* device = FindDevice(pSession->device);
  std::memset(pSession->properties, 0, sizeof pSession->properties);
  int n = 0;
  for (AVCaptureDeviceFormat* format in [device formats]) {
    if (n == AVBindMaxProperties) break;
    if (![[format mediaType] isEqual:AVMediaTypeVideo]) continue;
    CMFormatDescriptionRef description = [format formatDescription];
    if (description == nullptr) continue;
    AVBindFrameFormat frameFormat;
    if (frameFormatFromFourCC(CMFormatDescriptionGetMediaSubType(description), &frameFormat)) {
      continue;
    }
    const CMVideoDimensions size = CMVideoFormatDescriptionGetDimensions(description);
    pSession->properties[n++] = {size.width, size.height, frameFormat};
  }
  *ppProperties = pSession->properties;
  *pLen = n;
  return nullptr;
}

STATUS AVBindSessionOpen(PAVBindSession pSession, AVBindMediaProperty property,
                         AVBindDataCallback dataCallback, void* pUserData) {
  if (pSession == nullptr || dataCallback == nullptr) return kStatusNullArgument;
  // A second capture on one record would leave the first running with nothing to stop it.
  if (pSession->refCaptureSession != nullptr) return kStatusAlreadyCapturing;
  OSType fourcc;
  if (frameFormatToFourCC(property.frameFormat, &fourcc)) return kStatusUnsupportedFormat;
  PlaneShape shapes[3];
  if (TightPlanes(property.frameFormat, property.width, property.height, shapes) == 0) {
    return kStatusInitDevice;
  }
  AutoreleasePool pool;
  AVCaptureDevice* device = FindDevice(pSession->device);
  if (device == nil) return kStatusInitDevice;
  NSError* error = nil;
  AVCaptureDeviceInput* input = [[AVCaptureDeviceInput alloc] initWithDevice:device error:&error];
  if (input == nil || error != nil) {
    [input release];
    return kStatusInitDevice;
  }
  AVBindCapture* capture = [[AVBindCapture alloc] init];
  capture->session = [[AVCaptureSession alloc] init];
  if ([capture->session canSetSessionPreset:AVCaptureSessionPresetMedium]) {
    [capture->session setSessionPreset:AVCaptureSessionPresetMedium];
  }
  const BOOL added = [capture->session canAddInput:input];
  if (added) [capture->session addInput:input];
  [input release];
  if (!added) {
    [capture release];
    return kStatusInitDevice;
  }
  if ([device hasMediaType:AVMediaTypeVideo]) {
    capture->delegate = [[VideoDataDelegate alloc] init:dataCallback withUserData:pUserData];
    capture->output = [[AVCaptureVideoDataOutput alloc] init];
    id keys[] = {(NSString*)kCVPixelBufferWidthKey, (NSString*)kCVPixelBufferHeightKey,
                 (NSString*)kCVPixelBufferPixelFormatTypeKey};
    id values[] = {[NSNumber numberWithInt:property.width],
                   [NSNumber numberWithInt:property.height],
                   [NSNumber numberWithUnsignedInt:fourcc]};
    [capture->output setVideoSettings:[NSDictionary dictionaryWithObjects:values
                                                                  forKeys:keys
                                                                    count:3]];
    [capture->output setAlwaysDiscardsLateVideoFrames:YES];
    dispatch_queue_t queue = dispatch_queue_create("captureQueue", DISPATCH_QUEUE_SERIAL);
    [capture->delegate setFormat:property.frameFormat
                          fourCC:fourcc
                           width:property.width
                          height:property.height
                           queue:queue
                        deviceID:[device uniqueID]];
    [capture->output setSampleBufferDelegate:capture->delegate queue:queue];
    dispatch_release(queue);
    if (![capture->session canAddOutput:capture->output]) {
      [capture->output setSampleBufferDelegate:nil queue:nullptr];
      [capture release];
      return kStatusInitDevice;
    }
    [capture->session addOutput:capture->output];
    NSNotificationCenter* center = [NSNotificationCenter defaultCenter];
    [center addObserver:capture->delegate
               selector:@selector(sessionRuntimeError:)
                   name:AVCaptureSessionRuntimeErrorNotification
                 object:capture->session];
    [center addObserver:capture->delegate
               selector:@selector(deviceWasDisconnected:)
                   name:AVCaptureDeviceWasDisconnectedNotification
                 object:nil];
  }
  [capture->session startRunning];
  pSession->refCaptureSession = capture;
  return nullptr;
}

STATUS AVBindSessionClose(PAVBindSession pSession) {
  if (pSession == nullptr) return kStatusNullArgument;
  StopCapture(pSession);
  return nullptr;
}

// No frame rate is requested from the platform, and none is read back.
STATUS AVBindSessionFrameRate(PAVBindSession pSession, float* pFrameRate) {
  if (pSession == nullptr || pFrameRate == nullptr) return kStatusNullArgument;
  *pFrameRate = 0;
  return nullptr;
}

// The platform's failures carry no cause beyond their status.
const char* AVBindLastError(void) { return ""; }

void onDataBridge(void* userData, void* buf, int len) { onData(userData, buf, len); }

}  // extern "C"

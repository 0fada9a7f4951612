// The test double of the Apple capture frameworks (see fake_apple.h), on GNUstep's Foundation.
// Manual reference counting, as the binding uses.
#import <AVFoundation/AVFoundation.h>
#import <CoreMedia/CoreMedia.h>
#import <CoreVideo/CoreVideo.h>
#import <Foundation/Foundation.h>
#include <dispatch/dispatch.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "lumora/pkg/avfoundation/testing/fake_apple.h"

namespace fake = lumora::avfoundation::testing;

// ---- libdispatch: one thread per serial queue ----

namespace {

struct FakeQueue : dispatch_queue_s {
  std::string label;
  std::atomic<int> refs{1};
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<dispatch_function_t, void*>> work;
  bool stopping = false;
  bool ownsItself = false;  // the last reference went on the queue's own thread
  std::thread thread;

  void Loop();

  bool OnThisQueue() const { return std::this_thread::get_id() == thread.get_id(); }
};

std::atomic<int> g_live_queues{0};

void FakeQueue::Loop() {
  std::unique_lock lock(mu);
  for (;;) {
    cv.wait(lock, [&] { return stopping || !work.empty(); });
    if (work.empty()) break;
    auto [fn, ctx] = work.front();
    work.pop_front();
    lock.unlock();
    {
      NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
      fn(ctx);
      [pool drain];
    }
    lock.lock();
  }
  const bool self = ownsItself;
  lock.unlock();
  if (self) {
    delete this;
    --g_live_queues;
  }
}

FakeQueue* AsQueue(dispatch_object_t object) {
  return static_cast<FakeQueue*>(static_cast<dispatch_queue_s*>(object));
}

void ReleaseQueue(FakeQueue* q) {
  if (q->refs.fetch_sub(1) != 1) return;
  const bool onQueue = q->OnThisQueue();
  {
    std::lock_guard lock(q->mu);
    q->stopping = true;
    // Work running on the queue dropped the last reference: the thread ends the queue itself.
    q->ownsItself = onQueue;
  }
  q->cv.notify_all();
  if (onQueue) {
    q->thread.detach();
    return;
  }
  q->thread.join();
  delete q;
  --g_live_queues;
}

void RetainQueue(FakeQueue* q) { q->refs.fetch_add(1); }

}  // namespace

// ---- the machine ----

namespace {

struct World;

struct FakeFormatDescription {
  uint32_t subtype;
  CMVideoDimensions dimensions;
};

}  // namespace

struct opaqueCMFormatDescription : FakeFormatDescription {};

struct __CVBuffer {
  std::atomic<int> refs{1};
  OSType fourcc = 0;
  size_t width = 0, height = 0;
  bool planar = false;
  struct Plane {
    size_t offset, width, height, stride;
  };
  std::vector<Plane> planes;
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
  int locks = 0;
  CVPixelBufferLockFlags lockFlags = 0;
  bool lockFails = false;
};

struct opaqueCMSampleBuffer {
  long numSamples = 1;
  bool valid = true;
  bool dataReady = true;
  CVBufferRef image = nullptr;
};

namespace {

struct World {
  std::mutex mu;
  std::condition_variable cv;
  bool installed = false;
  std::vector<fake::AppleDevice> config;
  NSMutableArray* devices = nil;  // AVCaptureDevice, in listing order
  std::vector<std::string> calls;
  std::map<std::string, int64_t> lastSettings;
  std::string lastPreset;
  std::vector<std::string> queueLabels;
  NSMutableArray* running = nil;  // AVCaptureSession
  int sessions = 0, inputs = 0, outputs = 0, pixelBuffers = 0;
  int unlockedReads = 0, lockMismatches = 0, releasedRunning = 0;
};

World& W() {
  static World* w = new World;
  return *w;
}

void Record(std::string call) {
  std::lock_guard lock(W().mu);
  W().calls.push_back(std::move(call));
}

std::string Str(NSString* s) { return s == nil ? "(nil)" : std::string([s UTF8String]); }

}  // namespace

NSString* const AVMediaTypeVideo = @"vide";
NSString* const AVMediaTypeAudio = @"soun";
NSString* const AVCaptureDeviceTypeBuiltInWideAngleCamera =
    @"AVCaptureDeviceTypeBuiltInWideAngleCamera";
NSString* const AVCaptureDeviceTypeBuiltInMicrophone = @"AVCaptureDeviceTypeBuiltInMicrophone";
NSString* const AVCaptureDeviceTypeExternalUnknown = @"AVCaptureDeviceTypeExternalUnknown";
NSString* const AVCaptureSessionPresetMedium = @"AVCaptureSessionPresetMedium";
NSString* const AVCaptureSessionRuntimeErrorNotification =
    @"AVCaptureSessionRuntimeErrorNotification";
NSString* const AVCaptureDeviceWasDisconnectedNotification =
    @"AVCaptureDeviceWasDisconnectedNotification";
// Toll-free bridging: the CoreVideo keys are NSString objects.
const CFStringRef kCVPixelBufferPixelFormatTypeKey = (CFStringRef) @"PixelFormatType";
const CFStringRef kCVPixelBufferWidthKey = (CFStringRef) @"Width";
const CFStringRef kCVPixelBufferHeightKey = (CFStringRef) @"Height";

// ---- AVFoundation ----

struct AVCaptureDeviceFormatInternal {
  NSString* mediaType = nil;
  opaqueCMFormatDescription description{};
};

struct AVCaptureDeviceInternal {
  NSString* uniqueID = nil;
  NSArray* formats = nil;
  fake::AppleDevice config;
};

struct AVCaptureDeviceDiscoverySessionInternal {
  NSArray* devices = nil;
};

struct AVCaptureDeviceInputInternal {
  AVCaptureDevice* device = nil;
};

struct AVCaptureConnectionInternal {};

struct AVCaptureVideoDataOutputInternal {
  NSDictionary* settings = nil;
  BOOL discardsLate = YES;
  id<AVCaptureVideoDataOutputSampleBufferDelegate> delegate = nil;  // not retained
  dispatch_queue_t queue = nullptr;                                 // retained
  AVCaptureConnection* connection = nil;
  std::atomic<int> inFlight{0};
};

struct AVCaptureSessionInternal {
  NSString* preset = nil;
  NSMutableArray* inputs = nil;
  NSMutableArray* outputs = nil;
  BOOL running = NO;
  std::thread* streamer = nullptr;
  std::atomic<bool> stopStreaming{false};
};

@interface AVCaptureDeviceFormat ()
- (AVCaptureDeviceFormatInternal*)fake;
@end
@interface AVCaptureDevice ()
- (AVCaptureDeviceInternal*)fake;
@end
@interface AVCaptureDeviceInput ()
- (AVCaptureDeviceInputInternal*)fake;
@end
@interface AVCaptureConnection ()
@end
@interface AVCaptureVideoDataOutput ()
- (AVCaptureVideoDataOutputInternal*)fake;
@end
@interface AVCaptureSession ()
- (AVCaptureSessionInternal*)fake;
- (AVCaptureDevice*)device;
@end

@implementation AVCaptureDeviceFormat
- (instancetype)init {
  self = [super init];
  if (self != nil) _internal = new AVCaptureDeviceFormatInternal;
  return self;
}
- (AVCaptureDeviceFormatInternal*)fake {
  return _internal;
}
- (AVMediaType)mediaType {
  return _internal->mediaType;
}
- (CMFormatDescriptionRef)formatDescription {
  return &_internal->description;
}
- (void)dealloc {
  [_internal->mediaType release];
  delete _internal;
  [super dealloc];
}
@end

@implementation AVCaptureDevice
+ (AVCaptureDevice*)deviceWithUniqueID:(NSString*)deviceUniqueID {
  Record("AVCaptureDevice deviceWithUniqueID: " + Str(deviceUniqueID));
  std::lock_guard lock(W().mu);
  for (AVCaptureDevice* d in W().devices) {
    if ([[d uniqueID] isEqual:deviceUniqueID]) return [[d retain] autorelease];
  }
  return nil;
}
- (instancetype)init {
  self = [super init];
  if (self != nil) _internal = new AVCaptureDeviceInternal;
  return self;
}
- (AVCaptureDeviceInternal*)fake {
  return _internal;
}
- (NSString*)uniqueID {
  return _internal->uniqueID;
}
- (NSArray*)formats {
  Record("AVCaptureDevice formats");
  return _internal->formats;
}
- (BOOL)hasMediaType:(AVMediaType)mediaType {
  Record("AVCaptureDevice hasMediaType: " + Str(mediaType));
  return [mediaType isEqual:(_internal->config.video ? AVMediaTypeVideo : AVMediaTypeAudio)];
}
- (void)dealloc {
  [_internal->uniqueID release];
  [_internal->formats release];
  delete _internal;
  [super dealloc];
}
@end

@implementation AVCaptureDeviceDiscoverySession
+ (instancetype)discoverySessionWithDeviceTypes:(NSArray*)deviceTypes
                                      mediaType:(AVMediaType)mediaType
                                       position:(AVCaptureDevicePosition)position {
  std::string call = "AVCaptureDeviceDiscoverySession discoverySessionWithDeviceTypes:";
  for (NSString* t in deviceTypes) call += " " + Str(t);
  call += " mediaType: " + Str(mediaType) + " position: " + std::to_string(position);
  Record(call);
  AVCaptureDeviceDiscoverySession* s = [[[self alloc] init] autorelease];
  NSMutableArray* found = [NSMutableArray array];
  {
    std::lock_guard lock(W().mu);
    for (AVCaptureDevice* d in W().devices) {
      const bool video = [d fake]->config.video;
      if (mediaType == nil || [mediaType isEqual:(video ? AVMediaTypeVideo : AVMediaTypeAudio)]) {
        [found addObject:d];
      }
    }
  }
  s->_internal->devices = [found copy];
  return s;
}
- (instancetype)init {
  self = [super init];
  if (self != nil) _internal = new AVCaptureDeviceDiscoverySessionInternal;
  return self;
}
- (NSArray*)devices {
  return _internal->devices;
}
- (void)dealloc {
  [_internal->devices release];
  delete _internal;
  [super dealloc];
}
@end

@implementation AVCaptureInput
@end

@implementation AVCaptureDeviceInput
- (instancetype)initWithDevice:(AVCaptureDevice*)device error:(NSError**)outError {
  Record("AVCaptureDeviceInput initWithDevice:error: " + Str([device uniqueID]));
  self = [super init];
  if (self == nil) return nil;
  _internal = new AVCaptureDeviceInputInternal;
  if (device == nil || [device fake]->config.failInput) {
    if (outError != nullptr) {
      *outError = [NSError errorWithDomain:@"AVFoundationErrorDomain" code:-11814 userInfo:nil];
    }
    [self release];
    return nil;
  }
  _internal->device = [device retain];
  std::lock_guard lock(W().mu);
  ++W().inputs;
  return self;
}
- (AVCaptureDeviceInputInternal*)fake {
  return _internal;
}
- (void)dealloc {
  if (_internal->device != nil) {
    std::lock_guard lock(W().mu);
    --W().inputs;
  }
  [_internal->device release];
  delete _internal;
  [super dealloc];
}
@end

@implementation AVCaptureConnection
@end

@implementation AVCaptureOutput
@end

@implementation AVCaptureVideoDataOutput
- (instancetype)init {
  self = [super init];
  if (self != nil) {
    _internal = new AVCaptureVideoDataOutputInternal;
    _internal->connection = [[AVCaptureConnection alloc] init];
    std::lock_guard lock(W().mu);
    ++W().outputs;
  }
  return self;
}
- (AVCaptureVideoDataOutputInternal*)fake {
  return _internal;
}
- (NSDictionary*)videoSettings {
  return _internal->settings;
}
- (void)setVideoSettings:(NSDictionary*)settings {
  Record("AVCaptureVideoDataOutput setVideoSettings:");
  NSDictionary* copy = [settings copy];
  [_internal->settings release];
  _internal->settings = copy;
  std::lock_guard lock(W().mu);
  W().lastSettings.clear();
  for (NSString* key in settings) {
    W().lastSettings[Str(key)] = [[settings objectForKey:key] longLongValue];
  }
  W().lastSettings["alwaysDiscardsLateVideoFrames"] = _internal->discardsLate ? 1 : 0;
}
- (BOOL)alwaysDiscardsLateVideoFrames {
  return _internal->discardsLate;
}
- (void)setAlwaysDiscardsLateVideoFrames:(BOOL)discards {
  Record(std::string("AVCaptureVideoDataOutput setAlwaysDiscardsLateVideoFrames: ") +
         (discards ? "YES" : "NO"));
  std::lock_guard lock(W().mu);
  _internal->discardsLate = discards;
  W().lastSettings["alwaysDiscardsLateVideoFrames"] = discards ? 1 : 0;
}
- (void)setSampleBufferDelegate:(id<AVCaptureVideoDataOutputSampleBufferDelegate>)delegate
                          queue:(dispatch_queue_t)queue {
  Record(std::string("AVCaptureVideoDataOutput setSampleBufferDelegate:queue: ") +
         (delegate != nil ? "delegate" : "nil"));
  if (delegate != nil && queue == nullptr) {
    [NSException raise:NSInvalidArgumentException format:@"a delegate needs a queue"];
  }
  if (queue != nullptr) RetainQueue(AsQueue(queue));
  dispatch_queue_t old = nullptr;
  {
    std::lock_guard lock(W().mu);
    _internal->delegate = delegate;
    old = _internal->queue;
    _internal->queue = queue;
  }
  if (old != nullptr) ReleaseQueue(AsQueue(old));
}
- (id<AVCaptureVideoDataOutputSampleBufferDelegate>)sampleBufferDelegate {
  std::lock_guard lock(W().mu);
  return _internal->delegate;
}
- (dispatch_queue_t)sampleBufferCallbackQueue {
  std::lock_guard lock(W().mu);
  return _internal->queue;
}
- (void)dealloc {
  if (_internal->queue != nullptr) ReleaseQueue(AsQueue(_internal->queue));
  [_internal->settings release];
  [_internal->connection release];
  delete _internal;
  {
    std::lock_guard lock(W().mu);
    --W().outputs;
  }
  [super dealloc];
}
@end

namespace {
void Stream(AVCaptureSession* session, fake::AppleDevice config);
}

@implementation AVCaptureSession
- (instancetype)init {
  self = [super init];
  if (self != nil) {
    _internal = new AVCaptureSessionInternal;
    _internal->preset = [@"AVCaptureSessionPresetHigh" retain];
    _internal->inputs = [[NSMutableArray alloc] init];
    _internal->outputs = [[NSMutableArray alloc] init];
    Record("AVCaptureSession init");
    std::lock_guard lock(W().mu);
    ++W().sessions;
  }
  return self;
}
- (AVCaptureSessionInternal*)fake {
  return _internal;
}
- (AVCaptureSessionPreset)sessionPreset {
  return _internal->preset;
}
- (void)setSessionPreset:(AVCaptureSessionPreset)preset {
  Record("AVCaptureSession setSessionPreset: " + Str(preset));
  NSString* copy = [preset copy];
  [_internal->preset release];
  _internal->preset = copy;
  std::lock_guard lock(W().mu);
  W().lastPreset = Str(preset);
}
- (BOOL)canSetSessionPreset:(AVCaptureSessionPreset)preset {
  return [preset isEqual:AVCaptureSessionPresetMedium];
}
- (AVCaptureDevice*)device {
  if ([_internal->inputs count] == 0) return nil;
  return [static_cast<AVCaptureDeviceInput*>([_internal->inputs objectAtIndex:0]) fake]->device;
}
- (BOOL)canAddInput:(AVCaptureInput*)input {
  Record("AVCaptureSession canAddInput:");
  AVCaptureDevice* device = [static_cast<AVCaptureDeviceInput*>(input) fake]->device;
  return [_internal->inputs count] == 0 && ![device fake]->config.refuseInput;
}
- (void)addInput:(AVCaptureInput*)input {
  Record("AVCaptureSession addInput:");
  AVCaptureDevice* device = [static_cast<AVCaptureDeviceInput*>(input) fake]->device;
  if ([_internal->inputs count] != 0 || [device fake]->config.refuseInput) {
    [NSException raise:NSInvalidArgumentException format:@"cannot add the input"];
  }
  [_internal->inputs addObject:input];
}
- (BOOL)canAddOutput:(AVCaptureOutput*)output {
  Record("AVCaptureSession canAddOutput:");
  AVCaptureDevice* device = [self device];
  return output != nil && device != nil && ![device fake]->config.refuseOutput &&
         [_internal->outputs count] == 0;
}
- (void)addOutput:(AVCaptureOutput*)output {
  Record("AVCaptureSession addOutput:");
  AVCaptureDevice* device = [self device];
  if (output == nil || device == nil || [device fake]->config.refuseOutput ||
      [_internal->outputs count] != 0) {
    [NSException raise:NSInvalidArgumentException format:@"cannot add the output"];
  }
  [_internal->outputs addObject:output];
}
- (NSArray*)outputs {
  return _internal->outputs;
}
- (BOOL)isRunning {
  std::lock_guard lock(W().mu);
  return _internal->running;
}
- (void)startRunning {
  Record("AVCaptureSession startRunning");
  AVCaptureDevice* device = [self device];
  fake::AppleDevice config = device != nil ? [device fake] -> config : fake::AppleDevice {};
  {
    std::lock_guard lock(W().mu);
    if (_internal->running) return;
    _internal->running = YES;
    [W().running addObject:self];
  }
  if (config.streamEvery.count() > 0 && [_internal->outputs count] > 0) {
    _internal->stopStreaming = false;
    _internal->streamer = new std::thread(Stream, self, config);
  }
}
- (void)stopStreaming {
  if (_internal->streamer == nullptr) return;
  _internal->stopStreaming = true;
  _internal->streamer->join();
  delete _internal->streamer;
  _internal->streamer = nullptr;
}
- (void)stopRunning {
  Record("AVCaptureSession stopRunning");
  [self retain];
  {
    std::lock_guard lock(W().mu);
    if (_internal->running) [W().running removeObject:self];
    _internal->running = NO;
  }
  [self stopStreaming];
  [self release];
}
- (void)dealloc {
  Record("AVCaptureSession dealloc");
  [self stopStreaming];
  {
    std::lock_guard lock(W().mu);
    if (_internal->running) ++W().releasedRunning;
    --W().sessions;
  }
  [_internal->preset release];
  [_internal->inputs release];
  [_internal->outputs release];
  delete _internal;
  [super dealloc];
}
@end

// ---- CoreMedia and CoreVideo ----

extern "C" {

CMItemCount CMSampleBufferGetNumSamples(CMSampleBufferRef sbuf) { return sbuf->numSamples; }
Boolean CMSampleBufferIsValid(CMSampleBufferRef sbuf) { return sbuf->valid; }
Boolean CMSampleBufferDataIsReady(CMSampleBufferRef sbuf) { return sbuf->dataReady; }
CVImageBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef sbuf) { return sbuf->image; }

FourCharCode CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef desc) {
  return desc->subtype;
}
CMVideoDimensions CMVideoFormatDescriptionGetDimensions(CMVideoFormatDescriptionRef desc) {
  return desc->dimensions;
}

CVBufferRef CVBufferRetain(CVBufferRef buffer) {
  if (buffer != nullptr) buffer->refs.fetch_add(1);
  return buffer;
}

void CVBufferRelease(CVBufferRef buffer) {
  if (buffer == nullptr || buffer->refs.fetch_sub(1) != 1) return;
  delete buffer;
  std::lock_guard lock(W().mu);
  --W().pixelBuffers;
}

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef pb, CVPixelBufferLockFlags flags) {
  if (pb->lockFails) return kCVReturnError;
  ++pb->locks;
  pb->lockFlags = flags;
  return kCVReturnSuccess;
}

CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef pb, CVPixelBufferLockFlags flags) {
  if (pb->locks == 0 || flags != pb->lockFlags) {
    std::lock_guard lock(W().mu);
    ++W().lockMismatches;
    return kCVReturnError;
  }
  --pb->locks;
  return kCVReturnSuccess;
}

OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef pb) { return pb->fourcc; }
size_t CVPixelBufferGetWidth(CVPixelBufferRef pb) { return pb->width; }
size_t CVPixelBufferGetHeight(CVPixelBufferRef pb) { return pb->height; }
Boolean CVPixelBufferIsPlanar(CVPixelBufferRef pb) { return pb->planar; }
size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef pb) {
  return pb->planar ? pb->planes.size() : 0;
}

size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef pb) {
  return pb->planar ? 0 : pb->planes[0].stride;
}

static void* BaseAt(CVPixelBufferRef pb, size_t offset) {
  if (pb->locks == 0) {
    std::lock_guard lock(W().mu);
    ++W().unlockedReads;
    return nullptr;
  }
  return pb->data.get() + offset;
}

void* CVPixelBufferGetBaseAddress(CVPixelBufferRef pb) {
  // For a planar buffer Apple returns a pointer to a plane descriptor, not to pixels.
  if (pb->planar) return nullptr;
  return BaseAt(pb, 0);
}

size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef pb, size_t i) {
  return pb->planar && i < pb->planes.size() ? pb->planes[i].width : 0;
}
size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef pb, size_t i) {
  return pb->planar && i < pb->planes.size() ? pb->planes[i].height : 0;
}
size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef pb, size_t i) {
  return pb->planar && i < pb->planes.size() ? pb->planes[i].stride : 0;
}
void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef pb, size_t i) {
  if (!pb->planar || i >= pb->planes.size()) return nullptr;
  return BaseAt(pb, pb->planes[i].offset);
}

// ---- libdispatch ----

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr) {
  (void)attr;
  auto* q = new FakeQueue;
  q->label = label != nullptr ? label : "";
  q->thread = std::thread([q] { q->Loop(); });
  ++g_live_queues;
  std::lock_guard lock(W().mu);
  W().queueLabels.push_back(q->label);
  W().calls.push_back("dispatch_queue_create " + q->label);
  return q;
}

void dispatch_retain(dispatch_object_t object) { RetainQueue(AsQueue(object)); }
void dispatch_release(dispatch_object_t object) { ReleaseQueue(AsQueue(object)); }

void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
  FakeQueue* q = AsQueue(queue);
  RetainQueue(q);
  struct Item {
    FakeQueue* q;
    void* context;
    dispatch_function_t work;
  };
  auto* item = new Item{q, context, work};
  {
    std::lock_guard lock(q->mu);
    q->work.emplace_back(
        [](void* p) {
          std::unique_ptr<Item> it(static_cast<Item*>(p));
          it->work(it->context);
          ReleaseQueue(it->q);
        },
        item);
  }
  q->cv.notify_all();
}

void dispatch_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
  FakeQueue* q = AsQueue(queue);
  if (q->OnThisQueue()) {
    std::fprintf(stderr, "dispatch_sync_f on the current queue \"%s\": deadlock\n",
                 q->label.c_str());
    std::abort();
  }
  struct Item {
    void* context;
    dispatch_function_t work;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  } item;
  item.context = context;
  item.work = work;
  {
    std::lock_guard lock(q->mu);
    q->work.emplace_back(
        [](void* p) {
          auto* it = static_cast<Item*>(p);
          it->work(it->context);
          std::lock_guard l(it->mu);
          it->done = true;
          it->cv.notify_all();
        },
        &item);
  }
  q->cv.notify_all();
  std::unique_lock lock(item.mu);
  item.cv.wait(lock, [&] { return item.done; });
}

}  // extern "C"

// ---- scripting ----

namespace {

CVBufferRef NewPixelBuffer(const fake::AppleFrame& f) {
  auto* pb = new __CVBuffer;
  pb->fourcc = f.fourcc;
  pb->width = static_cast<size_t>(f.width);
  pb->height = static_cast<size_t>(f.height);
  pb->planar = f.planes.size() > 1;
  pb->lockFails = f.lockFails;
  const size_t w = pb->width, h = pb->height;
  // Plane sizes in pixels of the plane, and its tight row bytes, by format.
  struct Shape {
    size_t width, height, rowBytes;
  };
  std::vector<Shape> shapes;
  switch (f.fourcc) {
    case fake::kFourCC420f:
    case fake::kFourCC420v:
      shapes = {{w, h, w}, {w / 2, h / 2, w}};
      break;
    case fake::kFourCCy420:
      shapes = {{w, h, w}, {w / 2, h / 2, w / 2}, {w / 2, h / 2, w / 2}};
      break;
    default:
      shapes = {{w, h, 2 * w}};
      break;
  }
  shapes.resize(f.planes.size(), Shape{0, 0, 0});
  size_t at = 0;
  for (size_t i = 0; i < shapes.size(); ++i) {
    if (i > 0) at += f.planeGap;
    pb->planes.push_back(
        {at, shapes[i].width, shapes[i].height, shapes[i].rowBytes + f.rowPadding});
    at += shapes[i].height * (shapes[i].rowBytes + f.rowPadding);
  }
  pb->size = at;
  pb->data.reset(new uint8_t[std::max<size_t>(at, 1)]);
  std::memset(pb->data.get(), 0xDD, at);
  for (size_t i = 0; i < shapes.size(); ++i) {
    const auto& p = pb->planes[i];
    const std::vector<uint8_t>& src = f.planes[i];
    for (size_t r = 0; r < p.height; ++r) {
      uint8_t* row = pb->data.get() + p.offset + r * p.stride;
      const size_t take =
          std::min(shapes[i].rowBytes, src.size() - std::min(src.size(), r * shapes[i].rowBytes));
      std::memcpy(row, src.data() + r * shapes[i].rowBytes, take);
      std::memset(row + shapes[i].rowBytes, 0xEE, f.rowPadding);
    }
  }
  std::lock_guard lock(W().mu);
  ++W().pixelBuffers;
  return pb;
}

AVCaptureSession* RunningSessionOf(const std::string& uid) {
  for (AVCaptureSession* s in W().running) {
    AVCaptureDevice* d = [s device];
    if (d != nil && Str([d uniqueID]) == uid) return s;
  }
  return nil;
}

struct DeliveryItem {
  AVCaptureVideoDataOutput* output;  // retained
  id<AVCaptureVideoDataOutputSampleBufferDelegate> delegate;
  opaqueCMSampleBuffer* sample;
};

void RunDelivery(void* p) {
  std::unique_ptr<DeliveryItem> item(static_cast<DeliveryItem*>(p));
  // The platform does not call a delegate that has been replaced meanwhile.
  id current = [item->output sampleBufferDelegate];
  if (current == item->delegate && current != nil) {
    [item->delegate captureOutput:item->output
            didOutputSampleBuffer:item->sample
                   fromConnection:[item->output fake]->connection];
  }
  CVBufferRelease(item->sample->image);
  delete item->sample;
  {
    // Under the lock, so that a waiter cannot miss the change.
    std::lock_guard lock(W().mu);
    --[item->output fake]->inFlight;
  }
  W().cv.notify_all();
  [item->output release];
}

fake::FakeApple::Delivery DeliverTo(AVCaptureSession* session, const fake::AppleFrame& frame) {
  AVCaptureVideoDataOutput* output = nil;
  id<AVCaptureVideoDataOutputSampleBufferDelegate> delegate = nil;
  dispatch_queue_t queue = nullptr;
  {
    std::lock_guard lock(W().mu);
    if (session == nil || ![session fake]->running || [[session fake]->outputs count] == 0) {
      return fake::FakeApple::Delivery::kNoCapture;
    }
    output = static_cast<AVCaptureVideoDataOutput*>([[session fake]->outputs objectAtIndex:0]);
    delegate = [output fake]->delegate;
    queue = [output fake]->queue;
    if (delegate == nil || queue == nullptr) return fake::FakeApple::Delivery::kNoCapture;
    if ([output fake]->discardsLate && [output fake]->inFlight.load() > 0) {
      return fake::FakeApple::Delivery::kDiscarded;
    }
    ++[output fake]->inFlight;
    [output retain];
  }
  auto* sample = new opaqueCMSampleBuffer;
  sample->numSamples = frame.numSamples;
  sample->valid = frame.valid;
  sample->dataReady = frame.dataReady;
  sample->image = frame.hasImage ? NewPixelBuffer(frame) : nullptr;
  dispatch_async_f(queue, new DeliveryItem{output, delegate, sample}, RunDelivery);
  return fake::FakeApple::Delivery::kQueued;
}

void Stream(AVCaptureSession* session, fake::AppleDevice config) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  std::map<std::string, int64_t> settings;
  {
    std::lock_guard lock(W().mu);
    settings = W().lastSettings;
  }
  const uint32_t fourcc = static_cast<uint32_t>(settings["PixelFormatType"]);
  const int32_t width = static_cast<int32_t>(settings["Width"]);
  const int32_t height = static_cast<int32_t>(settings["Height"]);
  for (uint8_t n = 0; ![session fake]->stopStreaming; ++n) {
    (void)DeliverTo(session, fake::MakeFrame(fourcc, width, height, n, 16));
    std::this_thread::sleep_for(config.streamEvery);
  }
  [pool drain];
}

}  // namespace

namespace lumora::avfoundation::testing {

AppleFrame MakeFrame(uint32_t fourcc, int32_t width, int32_t height, uint8_t fill,
                     size_t rowPadding) {
  AppleFrame f;
  f.fourcc = fourcc;
  f.width = width;
  f.height = height;
  f.rowPadding = rowPadding;
  const size_t w = static_cast<size_t>(std::max(width, 0));
  const size_t h = static_cast<size_t>(std::max(height, 0));
  std::vector<std::pair<size_t, size_t>> shapes;  // row bytes, rows
  switch (fourcc) {
    case kFourCC420f:
    case kFourCC420v:
      shapes = {{w, h}, {w, h / 2}};
      break;
    case kFourCCy420:
      shapes = {{w, h}, {w / 2, h / 2}, {w / 2, h / 2}};
      break;
    default:
      shapes = {{2 * w, h}};
      break;
  }
  for (size_t i = 0; i < shapes.size(); ++i) {
    std::vector<uint8_t> plane;
    for (size_t r = 0; r < shapes[i].second; ++r) {
      for (size_t c = 0; c < shapes[i].first; ++c) {
        plane.push_back(static_cast<uint8_t>(fill + 16 * i + r + c % 3));
      }
    }
    f.planes.push_back(std::move(plane));
  }
  return f;
}

std::vector<uint8_t> Tight(const AppleFrame& frame) {
  std::vector<uint8_t> out;
  for (const auto& p : frame.planes) out.insert(out.end(), p.begin(), p.end());
  return out;
}

FakeApple::FakeApple() {
  std::lock_guard lock(W().mu);
  if (W().installed) {
    std::fprintf(stderr, "FakeApple: one at a time\n");
    std::abort();
  }
  W().installed = true;
  W().devices = [[NSMutableArray alloc] init];
  W().running = [[NSMutableArray alloc] init];
  W().calls.clear();
  W().lastSettings.clear();
  W().lastPreset.clear();
  W().queueLabels.clear();
  W().unlockedReads = W().lockMismatches = W().releasedRunning = 0;
}

FakeApple::~FakeApple() {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  NSMutableArray* devices = nil;
  NSMutableArray* running = nil;
  {
    std::lock_guard lock(W().mu);
    devices = W().devices;
    running = W().running;
    W().devices = nil;
    W().running = nil;
    W().installed = false;
  }
  [devices release];
  [running release];
  [pool drain];
}

void FakeApple::SetDevices(const std::vector<AppleDevice>& devices) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  NSMutableArray* list = [NSMutableArray array];
  for (const AppleDevice& c : devices) {
    AVCaptureDevice* d = [[[AVCaptureDevice alloc] init] autorelease];
    [d fake]->uniqueID = [[NSString alloc] initWithBytes:c.uid.data()
                                                  length:c.uid.size()
                                                encoding:NSUTF8StringEncoding];
    [d fake]->config = c;
    NSMutableArray* formats = [NSMutableArray array];
    for (const AppleFormat& af : c.formats) {
      AVCaptureDeviceFormat* f = [[[AVCaptureDeviceFormat alloc] init] autorelease];
      [f fake]->mediaType = [(af.video ? AVMediaTypeVideo : AVMediaTypeAudio) retain];
      [f fake]->description.subtype = af.subtype;
      [f fake]->description.dimensions = {af.width, af.height};
      [formats addObject:f];
    }
    [d fake]->formats = [formats copy];
    [list addObject:d];
  }
  {
    std::lock_guard lock(W().mu);
    [W().devices setArray:list];
  }
  [pool drain];
}

FakeApple::Delivery FakeApple::Deliver(const std::string& uid, const AppleFrame& frame) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  AVCaptureSession* session = nil;
  {
    std::lock_guard lock(W().mu);
    session = [[RunningSessionOf(uid) retain] autorelease];
  }
  const Delivery d = DeliverTo(session, frame);
  [pool drain];
  return d;
}

bool FakeApple::WaitIdle(const std::string& uid, std::chrono::milliseconds timeout) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  std::unique_lock lock(W().mu);
  const bool idle = W().cv.wait_for(lock, timeout, [&] {
    AVCaptureSession* s = RunningSessionOf(uid);
    if (s == nil || [[s fake]->outputs count] == 0) return true;
    auto* o = static_cast<AVCaptureVideoDataOutput*>([[s fake]->outputs objectAtIndex:0]);
    return [o fake]->inFlight.load() == 0;
  });
  lock.unlock();
  [pool drain];
  return idle;
}

bool FakeApple::RuntimeError(const std::string& uid) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  AVCaptureSession* session = nil;
  {
    std::lock_guard lock(W().mu);
    session = [[RunningSessionOf(uid) retain] autorelease];
  }
  if (session != nil) {
    std::thread([session] {
      NSAutoreleasePool* p = [[NSAutoreleasePool alloc] init];
      NSError* error = [NSError errorWithDomain:@"AVFoundationErrorDomain"
                                           code:-11819
                                       userInfo:nil];
      [[NSNotificationCenter defaultCenter]
          postNotificationName:AVCaptureSessionRuntimeErrorNotification
                        object:session
                      userInfo:[NSDictionary dictionaryWithObject:error
                                                           forKey:@"AVCaptureSessionErrorKey"]];
      [p drain];
    }).join();
  }
  [pool drain];
  return session != nil;
}

void FakeApple::Disconnect(const std::string& uid) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  AVCaptureDevice* device = nil;
  {
    std::lock_guard lock(W().mu);
    for (AVCaptureDevice* d in W().devices) {
      if (Str([d uniqueID]) == uid) device = [[d retain] autorelease];
    }
  }
  if (device != nil) {
    std::thread([device] {
      NSAutoreleasePool* p = [[NSAutoreleasePool alloc] init];
      [[NSNotificationCenter defaultCenter]
          postNotificationName:AVCaptureDeviceWasDisconnectedNotification
                        object:device];
      [p drain];
    }).join();
  }
  [pool drain];
}

std::vector<std::string> FakeApple::Calls() {
  std::lock_guard lock(W().mu);
  return W().calls;
}

int FakeApple::Count(const std::string& call) {
  std::lock_guard lock(W().mu);
  return static_cast<int>(std::count(W().calls.begin(), W().calls.end(), call));
}

void FakeApple::ClearCalls() {
  std::lock_guard lock(W().mu);
  W().calls.clear();
}

std::map<std::string, int64_t> FakeApple::LastOutputSettings() {
  std::lock_guard lock(W().mu);
  return W().lastSettings;
}

std::string FakeApple::LastPreset() {
  std::lock_guard lock(W().mu);
  return W().lastPreset;
}

std::vector<std::string> FakeApple::QueueLabels() {
  std::lock_guard lock(W().mu);
  return W().queueLabels;
}

FakeApple::Live FakeApple::LiveObjects() {
  std::lock_guard lock(W().mu);
  return {W().sessions,         W().inputs,       W().outputs,
          g_live_queues.load(), W().pixelBuffers, static_cast<int>([W().running count])};
}

FakeApple::Faults FakeApple::SeenFaults() {
  std::lock_guard lock(W().mu);
  return {W().unlockedReads, W().lockMismatches, W().releasedRunning};
}

}  // namespace lumora::avfoundation::testing

// Test double: the part of AVFoundation's capture API that the capture binding uses, declared as
// in Apple's <AVFoundation/AVCaptureDevice.h>, <AVCaptureSession.h>, <AVCaptureInput.h>,
// <AVCaptureOutput.h> (AVCaptureVideoDataOutput) and <AVMediaFormat.h>. Implemented by
// fake_apple.mm over scripted devices (fake_apple.h). As in Apple's headers, each class keeps its
// state behind one private pointer to an internal record.
#pragma once

#include <CoreMedia/CoreMedia.h>
#import <Foundation/Foundation.h>
#include <dispatch/dispatch.h>

// These three are plain aliases of NSString*, so the compiler does not tell them apart: a device
// type passed where a media type belongs still compiles.
typedef NSString* AVMediaType;
typedef NSString* AVCaptureDeviceType;
typedef NSString* AVCaptureSessionPreset;

extern "C" {
extern AVMediaType const _Nonnull AVMediaTypeVideo;
extern AVMediaType const _Nonnull AVMediaTypeAudio;
// The binding names this type and the next two together in a discovery, for audio as well as for
// video; the media type argument does the narrowing.
extern AVCaptureDeviceType const _Nonnull AVCaptureDeviceTypeBuiltInWideAngleCamera;
extern AVCaptureDeviceType const _Nonnull AVCaptureDeviceTypeBuiltInMicrophone;
extern AVCaptureDeviceType const _Nonnull AVCaptureDeviceTypeExternalUnknown;
extern AVCaptureSessionPreset const _Nonnull AVCaptureSessionPresetMedium;
// Either notification ends a running capture, each with a status of its own. A disconnection
// counts only when it concerns the device being captured.
extern NSNotificationName const _Nonnull AVCaptureSessionRuntimeErrorNotification;
extern NSNotificationName const _Nonnull AVCaptureDeviceWasDisconnectedNotification;
}

typedef NS_ENUM(NSInteger, AVCaptureDevicePosition) {
  AVCaptureDevicePositionUnspecified = 0,
  AVCaptureDevicePositionBack = 1,
  AVCaptureDevicePositionFront = 2,
};

@interface AVCaptureDeviceFormat : NSObject {
 @private
  struct AVCaptureDeviceFormatInternal* _internal;
}
// Has to be checked per format: a camera may list an entry that is not video, and the binding
// gives such an entry no setting.
@property(nonatomic, readonly, nonnull) AVMediaType mediaType;
@property(nonatomic, readonly, nonnull) CMFormatDescriptionRef formatDescription;
@end

@interface AVCaptureDevice : NSObject {
 @private
  struct AVCaptureDeviceInternal* _internal;
}
+ (nullable AVCaptureDevice*)deviceWithUniqueID:(nonnull NSString*)deviceUniqueID;
// May be longer than the 64 bytes that an AVBindDevice keeps. The cut form then matches no device
// by direct lookup and is compared with the discovered devices instead.
@property(nonatomic, readonly, nonnull) NSString* uniqueID;
// The order matters, since the binding lists its settings in the order of this array.
@property(nonatomic, readonly, nonnull) NSArray* formats;  // of AVCaptureDeviceFormat
- (BOOL)hasMediaType:(nonnull AVMediaType)mediaType;
@end

@interface AVCaptureDeviceDiscoverySession : NSObject {
 @private
  struct AVCaptureDeviceDiscoverySessionInternal* _internal;
}
+ (nonnull instancetype)discoverySessionWithDeviceTypes:(nonnull NSArray*)deviceTypes
                                              mediaType:(nullable AVMediaType)mediaType
                                               position:(AVCaptureDevicePosition)position;
@property(nonatomic, readonly, nonnull) NSArray* devices;  // of AVCaptureDevice
@end

@interface AVCaptureInput : NSObject
@end

@interface AVCaptureDeviceInput : AVCaptureInput {
 @private
  struct AVCaptureDeviceInputInternal* _internal;
}
- (nullable instancetype)initWithDevice:(nonnull AVCaptureDevice*)device
                                  error:(NSError* _Nullable* _Nullable)outError;
@end

@interface AVCaptureConnection : NSObject {
 @private
  struct AVCaptureConnectionInternal* _internal;
}
@end

@interface AVCaptureOutput : NSObject
@end

@protocol AVCaptureVideoDataOutputSampleBufferDelegate <NSObject>
@optional
- (void)captureOutput:(nonnull AVCaptureOutput*)output
    didOutputSampleBuffer:(nonnull CMSampleBufferRef)sampleBuffer
           fromConnection:(nonnull AVCaptureConnection*)connection;
@end

@interface AVCaptureVideoDataOutput : AVCaptureOutput {
 @private
  struct AVCaptureVideoDataOutputInternal* _internal;
}
- (nonnull instancetype)init;
// The setter copies, so later changes to a mutable dictionary have no effect. It accepts nil as a
// reset, while the getter does not return nil.
@property(nonatomic, copy, null_resettable) NSDictionary* videoSettings;
// When YES, a frame that arrives while the delegate is still busy is dropped rather than queued.
@property(nonatomic) BOOL alwaysDiscardsLateVideoFrames;
- (void)setSampleBufferDelegate:
            (nullable id<AVCaptureVideoDataOutputSampleBufferDelegate>)sampleBufferDelegate
                          queue:(nullable dispatch_queue_t)sampleBufferCallbackQueue;
// Read-only, like the queue below: one setter call replaces the two together, so a delegate is not
// left paired with the queue of another.
@property(nonatomic, readonly, nullable) id<AVCaptureVideoDataOutputSampleBufferDelegate>
    sampleBufferDelegate;
@property(nonatomic, readonly, nullable) dispatch_queue_t sampleBufferCallbackQueue;
@end

@interface AVCaptureSession : NSObject {
 @private
  struct AVCaptureSessionInternal* _internal;
}
@property(nonatomic, copy, nonnull) AVCaptureSessionPreset sessionPreset;
- (BOOL)canSetSessionPreset:(nonnull AVCaptureSessionPreset)preset;
- (BOOL)canAddInput:(nonnull AVCaptureInput*)input;
- (void)addInput:(nonnull AVCaptureInput*)input;
- (BOOL)canAddOutput:(nonnull AVCaptureOutput*)output;
- (void)addOutput:(nonnull AVCaptureOutput*)output;
// Stays empty for a device without video, whose session runs with an input alone.
@property(nonatomic, readonly, nonnull) NSArray* outputs;  // of AVCaptureOutput
@property(nonatomic, readonly, getter=isRunning) BOOL running;
- (void)startRunning;
- (void)stopRunning;
@end

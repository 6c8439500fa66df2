// varnel-simview: shows and drives one booted iOS Simulator for Varnel,
// without Apple's Simulator app. Built by Varnel with the person's Xcode and
// started as
//
//   varnel-simview <developer dir> <udid>
//
// Standard input takes one command a line (frame, quality, video, key,
// bitrate, ax, touch, edge, key U down|up, button, orient). Standard output
// carries frames: a 16-byte header (length, width, height as big-endian
// 32-bit numbers, a kind letter A, J, K or D, three zero bytes) and the
// data. The error stream says "ready W H" once the screen is found, then
// describes problems; a problem that ends the program is its last line.
//
// CoreSimulator, SimulatorKit and AccessibilityPlatformTranslation are
// private frameworks: they are opened and looked up at run time, so a
// missing piece is an error line and not a crash.
#import <CoreGraphics/CoreGraphics.h>
#import <CoreMedia/CoreMedia.h>
#import <CoreVideo/CoreVideo.h>
#import <Foundation/Foundation.h>
#import <IOSurface/IOSurface.h>
#import <ImageIO/ImageIO.h>
#import <VideoToolbox/VideoToolbox.h>
#include <dlfcn.h>
#include <mach/mach.h>
#include <objc/message.h>
#include <objc/runtime.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

// ---- Program-wide state: one simulator per process. ----

static id gDevice;
static id gHID;
static SEL gHIDSend;
static int gEdge;
static NSMutableArray *gDescriptors;

static IOSurfaceRef gLastSurface;
static uint32_t gLastSeed;
static BOOL gChanged = YES;
static BOOL gWanted;
static double gQuality = 0.6;
static double gScale = 0.5;
static size_t gLastWidth, gLastHeight;
static uint64_t gLastSum;

static VTCompressionSessionRef gEncoder;
static VTPixelTransferSessionRef gScaler;
static BOOL gVideoOn;
static int gVideoRate = 8000000;
static int gVideoSide;
static BOOL gWantKey;
static size_t gEncodedWidth, gEncodedHeight, gSourceWidth, gSourceHeight;
static uint8_t *gLastPixels;
static size_t gLastPixelsSize;
static int64_t gFrameCount;
static IOSurfaceRef gVideoSurface;
static uint32_t gVideoSeed;
static BOOL gVideoChanged = YES;
static int gRowPhase, gChecksLeft, gMovingFor, gSkipped;

static dispatch_queue_t gPictureQueue, gInputQueue, gAXQueue, gAXReplyQueue;
static dispatch_source_t gTick;
static NSLock *gOutLock;

typedef void *(*MouseFn)(CGPoint *, CGPoint *, int, int, double, double, int);
typedef void *(*ButtonFn)(int, int, int);
typedef void *(*KeyFn)(int, int);
static MouseFn gMouse;
static ButtonFn gButton;
static KeyFn gKey;

// ---- Output. ----

static void fatal(NSString *message) {
  fprintf(stderr, "%s\n", message.UTF8String);
  fflush(stderr);
  exit(1);
}

static void say(NSString *message) {
  fprintf(stderr, "%s\n", message.UTF8String);
  fflush(stderr);
}

static BOOL writeAll(const void *p, size_t n) {
  const uint8_t *b = p;
  while (n > 0) {
    ssize_t w = write(1, b, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return NO;
    b += w;
    n -= (size_t)w;
  }
  return YES;
}

static void put32(uint8_t *p, uint32_t v) {
  p[0] = v >> 24;
  p[1] = v >> 16;
  p[2] = v >> 8;
  p[3] = v;
}

// One frame, header and data in one uninterrupted write. A reader that went
// away ends the program: the core has gone.
static void writeFrame(char kind, size_t width, size_t height, const void *data, size_t length) {
  uint8_t head[16] = {0};
  put32(head, (uint32_t)length);
  put32(head + 4, (uint32_t)width);
  put32(head + 8, (uint32_t)height);
  head[12] = (uint8_t)kind;
  [gOutLock lock];
  BOOL ok = writeAll(head, sizeof head) && (length == 0 || writeAll(data, length));
  [gOutLock unlock];
  if (!ok) exit(0);
}

static void writeJSON(id object) {
  NSData *json = [NSJSONSerialization dataWithJSONObject:object options:0 error:nil];
  if (!json) json = [@"{\"error\":\"the answer could not be written\"}" dataUsingEncoding:NSUTF8StringEncoding];
  writeFrame('A', 0, 0, json.bytes, json.length);
}

static double clampd(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }
static int clampi(long v, long lo, long hi) { return (int)(v < lo ? lo : v > hi ? hi : v); }

static id send0(id o, const char *sel) {
  return ((id(*)(id, SEL))objc_msgSend)(o, sel_registerName(sel));
}

// ---- The screen. ----

// The largest framebuffer surface; presentation surfaces above 4000 x 4000
// pixels in area are passed over.
static IOSurfaceRef mainSurface(void) {
  IOSurfaceRef best = NULL;
  size_t bestArea = 0;
  for (id d in gDescriptors) {
    IOSurfaceRef s = (__bridge IOSurfaceRef)send0(d, "framebufferSurface");
    if (!s) continue;
    size_t w = IOSurfaceGetWidth(s), h = IOSurfaceGetHeight(s);
    if (w == 0 || h == 0 || w * h > 4000 * 4000) continue;
    if (w * h > bestArea) {
      best = s;
      bestArea = w * h;
    }
  }
  return best;
}

static CVPixelBufferRef wrap(IOSurfaceRef surface) {
  CVPixelBufferRef pb = NULL;
  NSDictionary *attrs = @{(id)kCVPixelBufferPixelFormatTypeKey : @(kCVPixelFormatType_32BGRA)};
  if (CVPixelBufferCreateWithIOSurface(NULL, surface, (__bridge CFDictionaryRef)attrs, &pb) != kCVReturnSuccess) {
    return NULL;
  }
  return pb;
}

static void pictureStep(void) {
  if (!gWanted) return;
  IOSurfaceRef surface = mainSurface();
  if (!surface) return;
  uint32_t seed = IOSurfaceGetSeed(surface);
  if (surface == gLastSurface && seed == gLastSeed && !gChanged) return;

  size_t fullW = IOSurfaceGetWidth(surface), fullH = IOSurfaceGetHeight(surface);
  size_t w = (size_t)(fullW * gScale), h = (size_t)(fullH * gScale);
  if (w == 0) w = 1;
  if (h == 0) h = 1;
  CVPixelBufferRef pb = wrap(surface);
  if (!pb) return;
  CVPixelBufferLockBaseAddress(pb, kCVPixelBufferLock_ReadOnly);
  CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
  CGDataProviderRef provider = CGDataProviderCreateWithData(NULL, CVPixelBufferGetBaseAddress(pb),
                                                            CVPixelBufferGetDataSize(pb), NULL);
  CGImageRef full = CGImageCreate(fullW, fullH, 8, 32, CVPixelBufferGetBytesPerRow(pb), space,
                                  kCGBitmapByteOrder32Little | kCGImageAlphaNoneSkipFirst, provider, NULL, false,
                                  kCGRenderingIntentDefault);
  CGContextRef ctx = CGBitmapContextCreate(NULL, w, h, 8, 0, space, kCGImageAlphaNoneSkipLast);
  CGContextSetInterpolationQuality(ctx, kCGInterpolationMedium);
  CGContextDrawImage(ctx, CGRectMake(0, 0, w, h), full);
  CVPixelBufferUnlockBaseAddress(pb, kCVPixelBufferLock_ReadOnly);

  const uint64_t *words = CGBitmapContextGetData(ctx);
  size_t count = CGBitmapContextGetBytesPerRow(ctx) * h / 8;
  uint64_t sum = 1469598103934665603ULL;
  for (size_t i = 0; i < count; i++) {
    sum ^= words[i];
    sum *= 1099511628211ULL;
  }
  if (sum == gLastSum && fullW == gLastWidth && fullH == gLastHeight && !gChanged) {
    // A still screen is redrawn too: only different pixels count, and the
    // wish for a picture stays.
    gLastSurface = surface;
    gLastSeed = seed;
  } else {
    CGImageRef scaled = CGBitmapContextCreateImage(ctx);
    NSMutableData *jpeg = [NSMutableData data];
    CGImageDestinationRef dest =
        CGImageDestinationCreateWithData((__bridge CFMutableDataRef)jpeg, CFSTR("public.jpeg"), 1, NULL);
    NSDictionary *props = @{(id)kCGImageDestinationLossyCompressionQuality : @(gQuality)};
    CGImageDestinationAddImage(dest, scaled, (__bridge CFDictionaryRef)props);
    BOOL ok = CGImageDestinationFinalize(dest);
    CFRelease(dest);
    CGImageRelease(scaled);
    if (ok) {
      gLastSurface = surface;
      gLastSeed = seed;
      gLastSum = sum;
      gLastWidth = fullW;
      gLastHeight = fullH;
      gChanged = NO;
      gWanted = NO;
      writeFrame('J', fullW, fullH, jpeg.bytes, jpeg.length);
    }
  }
  CGContextRelease(ctx);
  CGImageRelease(full);
  CGDataProviderRelease(provider);
  CGColorSpaceRelease(space);
  CVPixelBufferRelease(pb);
}

// ---- Video. ----

static const uint8_t kStartCode[4] = {0, 0, 0, 1};

static void encoded(void *ref, void *frameRef, OSStatus status, VTEncodeInfoFlags flags, CMSampleBufferRef sample) {
  (void)ref;
  (void)frameRef;
  (void)flags;
  if (status != noErr || !sample || !CMSampleBufferDataIsReady(sample)) return;
  BOOL key = YES;
  CFArrayRef attachments = CMSampleBufferGetSampleAttachmentsArray(sample, false);
  if (attachments && CFArrayGetCount(attachments) > 0) {
    CFDictionaryRef a = CFArrayGetValueAtIndex(attachments, 0);
    CFBooleanRef notSync = CFDictionaryGetValue(a, kCMSampleAttachmentKey_NotSync);
    if (notSync && CFBooleanGetValue(notSync)) key = NO;
  }
  NSMutableData *out = [NSMutableData data];
  if (key) {
    CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(sample);
    size_t sets = 0;
    CMVideoFormatDescriptionGetH264ParameterSetAtIndex(format, 0, NULL, NULL, &sets, NULL);
    for (size_t i = 0; i < sets; i++) {
      const uint8_t *p = NULL;
      size_t n = 0;
      if (CMVideoFormatDescriptionGetH264ParameterSetAtIndex(format, i, &p, &n, NULL, NULL) != noErr) continue;
      [out appendBytes:kStartCode length:4];
      [out appendBytes:p length:n];
    }
  }
  CMBlockBufferRef block = CMSampleBufferGetDataBuffer(sample);
  size_t total = 0;
  char *data = NULL;
  if (CMBlockBufferGetDataPointer(block, 0, NULL, &total, &data) != noErr) return;
  size_t at = 0;
  while (at + 4 <= total) {
    uint32_t n = ((uint32_t)(uint8_t)data[at] << 24) | ((uint32_t)(uint8_t)data[at + 1] << 16) |
                 ((uint32_t)(uint8_t)data[at + 2] << 8) | (uint32_t)(uint8_t)data[at + 3];
    at += 4;
    if (n > total - at) break;
    [out appendBytes:kStartCode length:4];
    [out appendBytes:data + at length:n];
    at += n;
  }
  writeFrame(key ? 'K' : 'D', gSourceWidth, gSourceHeight, out.bytes, out.length);
}

static void applyRate(int rate) {
  if (!gEncoder) return;
  VTSessionSetProperty(gEncoder, kVTCompressionPropertyKey_AverageBitRate, (__bridge CFTypeRef) @(rate));
  NSArray *limit = @[ @((double)rate * 3 / 2 / 8), @1 ];
  VTSessionSetProperty(gEncoder, kVTCompressionPropertyKey_DataRateLimits, (__bridge CFTypeRef)limit);
}

static void stopEncoder(void) {
  if (gEncoder) {
    VTCompressionSessionCompleteFrames(gEncoder, kCMTimeInvalid);
    VTCompressionSessionInvalidate(gEncoder);
    CFRelease(gEncoder);
    gEncoder = NULL;
  }
  if (gScaler) {
    VTPixelTransferSessionInvalidate(gScaler);
    CFRelease(gScaler);
    gScaler = NULL;
  }
  free(gLastPixels);
  gLastPixels = NULL;
  gLastPixelsSize = 0;
}

static BOOL startEncoder(size_t w, size_t h) {
  stopEncoder();
  size_t longer = w > h ? w : h;
  double factor = gVideoSide > 0 && longer > (size_t)gVideoSide ? (double)gVideoSide / longer : 1;
  size_t ew = ((size_t)(w * factor)) & ~(size_t)1, eh = ((size_t)(h * factor)) & ~(size_t)1;
  NSDictionary *encoderOptions = @{@"EnableLowLatencyRateControl" : @YES};
  OSStatus st = VTCompressionSessionCreate(NULL, (int32_t)ew, (int32_t)eh, kCMVideoCodecType_H264,
                                           (__bridge CFDictionaryRef)encoderOptions, NULL, NULL, encoded, NULL, &gEncoder);
  if (st != noErr) {
    st = VTCompressionSessionCreate(NULL, (int32_t)ew, (int32_t)eh, kCMVideoCodecType_H264, NULL, NULL, NULL,
                                    encoded, NULL, &gEncoder);
  }
  if (st != noErr) {
    gEncoder = NULL;
    say([NSString stringWithFormat:@"video unavailable: %d", (int)st]);
    return NO;
  }
  VTSessionSetProperty(gEncoder, kVTCompressionPropertyKey_RealTime, kCFBooleanTrue);
  VTSessionSetProperty(gEncoder, kVTCompressionPropertyKey_AllowFrameReordering, kCFBooleanFalse);
  VTSessionSetProperty(gEncoder, kVTCompressionPropertyKey_ProfileLevel,
                       kVTProfileLevel_H264_ConstrainedBaseline_AutoLevel);
  VTSessionSetProperty(gEncoder, kVTCompressionPropertyKey_ExpectedFrameRate, (__bridge CFTypeRef) @60);
  VTSessionSetProperty(gEncoder, kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration, (__bridge CFTypeRef) @60);
  VTSessionSetProperty(gEncoder, kVTCompressionPropertyKey_PrioritizeEncodingSpeedOverQuality, kCFBooleanTrue);
  applyRate(gVideoRate);
  VTCompressionSessionPrepareToEncodeFrames(gEncoder);
  VTPixelTransferSessionCreate(NULL, &gScaler);
  gEncodedWidth = ew;
  gEncodedHeight = eh;
  gSourceWidth = w;
  gSourceHeight = h;
  gWantKey = YES;
  return YES;
}

// Compares a quarter of the rows with the stored copy, copying what
// differs; YES when the screen is the same.
static BOOL sameScreen(IOSurfaceRef s) {
  IOSurfaceLock(s, kIOSurfaceLockReadOnly, NULL);
  const uint8_t *base = IOSurfaceGetBaseAddress(s);
  size_t rows = IOSurfaceGetHeight(s), stride = IOSurfaceGetBytesPerRow(s);
  size_t visible = IOSurfaceGetWidth(s) * 4;
  if (visible > stride) visible = stride;
  BOOL same = YES;
  if (gLastPixelsSize != rows * stride) {
    free(gLastPixels);
    gLastPixelsSize = rows * stride;
    gLastPixels = malloc(gLastPixelsSize);
    if (gLastPixels) memcpy(gLastPixels, base, gLastPixelsSize);
    gRowPhase = 0;
    same = NO;
  } else if (gLastPixels) {
    for (size_t r = (size_t)gRowPhase; r < rows; r += 4) {
      if (memcmp(gLastPixels + r * stride, base + r * stride, visible) != 0) {
        memcpy(gLastPixels + r * stride, base + r * stride, visible);
        same = NO;
      }
    }
    gRowPhase = (gRowPhase + 1) % 4;
  }
  IOSurfaceUnlock(s, kIOSurfaceLockReadOnly, NULL);
  return same;
}

static void videoStep(void) {
  if (!gVideoOn) return;
  IOSurfaceRef surface = mainSurface();
  if (!surface) return;
  size_t w = IOSurfaceGetWidth(surface), h = IOSurfaceGetHeight(surface);
  if (!gEncoder || w != gSourceWidth || h != gSourceHeight) {
    if (!startEncoder(w, h)) {
      gVideoOn = NO;
      return;
    }
  }
  uint32_t seed = IOSurfaceGetSeed(surface);
  BOOL newSeed = surface != gVideoSurface || seed != gVideoSeed;
  if (newSeed) gChecksLeft = 4;
  if (!gWantKey && !gVideoChanged && gChecksLeft == 0) return;
  gVideoSurface = surface;
  gVideoSeed = seed;

  BOOL same;
  if (newSeed && gMovingFor >= 3 && gSkipped < 3) {
    // While the screen keeps changing most frames go out unexamined; a
    // still one among them costs a few bytes.
    same = NO;
    gSkipped++;
  } else {
    same = sameScreen(surface);
    gSkipped = 0;
    gMovingFor = same ? 0 : gMovingFor + 1;
  }
  if (same) {
    if (gChecksLeft > 0) gChecksLeft--;
  } else {
    gChecksLeft = 4;
  }
  if (same && !gWantKey && !gVideoChanged) return;
  gVideoChanged = NO;

  CVPixelBufferRef pb = wrap(surface);
  if (!pb) return;
  CVPixelBufferRef input = pb;
  if (gEncodedWidth != w || gEncodedHeight != h) {
    CVPixelBufferPoolRef pool = VTCompressionSessionGetPixelBufferPool(gEncoder);
    CVPixelBufferRef small = NULL;
    if (!pool || CVPixelBufferPoolCreatePixelBuffer(NULL, pool, &small) != kCVReturnSuccess ||
        VTPixelTransferSessionTransferImage(gScaler, pb, small) != noErr) {
      if (small) CVPixelBufferRelease(small);
      CVPixelBufferRelease(pb);
      return;
    }
    input = small;
  }
  NSDictionary *props = gWantKey ? @{(id)kVTEncodeFrameOptionKey_ForceKeyFrame : @YES} : nil;
  gWantKey = NO;
  CMTime when = CMTimeMake(gFrameCount++, 60);
  VTCompressionSessionEncodeFrame(gEncoder, input, when, kCMTimeInvalid, (__bridge CFDictionaryRef)props, NULL,
                                  NULL);
  if (input != pb) CVPixelBufferRelease(input);
  CVPixelBufferRelease(pb);
}

static void screenChanged(void) {
  videoStep();
  pictureStep();
}

// ---- Finding the device and wiring its screen. ----

static void openFrameworks(NSString *dev) {
  NSArray *paths = @[
    @"/Library/Developer/PrivateFrameworks/CoreSimulator.framework/CoreSimulator",
    [dev stringByAppendingPathComponent:@"Library/PrivateFrameworks/CoreSimulator.framework/CoreSimulator"],
    [dev stringByAppendingPathComponent:@"../SharedFrameworks/SimulatorKit.framework/SimulatorKit"],
    [dev stringByAppendingPathComponent:@"Library/PrivateFrameworks/SimulatorKit.framework/SimulatorKit"],
  ];
  for (NSString *p in paths) dlopen(p.fileSystemRepresentation, RTLD_NOW | RTLD_GLOBAL);
}

static id findDevice(NSString *dev, NSString *udid) {
  Class ctxClass = NSClassFromString(@"SimServiceContext");
  if (!ctxClass) fatal(@"CoreSimulator could not be loaded");
  NSError *err = nil;
  id ctx = ((id(*)(id, SEL, id, NSError **))objc_msgSend)(
      ctxClass, sel_registerName("sharedServiceContextForDeveloperDir:error:"), dev, &err);
  if (!ctx) fatal(@"No simulator service for this Xcode");
  id set = ((id(*)(id, SEL, NSError **))objc_msgSend)(ctx, sel_registerName("defaultDeviceSetWithError:"), &err);
  if (!set) fatal(@"No simulators found");
  id found = nil;
  for (id d in (NSArray *)send0(set, "devices")) {
    NSUUID *u = send0(d, "UDID");
    if ([u.UUIDString.uppercaseString isEqualToString:udid.uppercaseString]) {
      found = d;
      break;
    }
  }
  if (!found) fatal(@"This simulator was not found");
  if (![(NSString *)send0(found, "stateString") isEqualToString:@"Booted"]) fatal(@"This simulator is not running");
  return found;
}

static void wireScreen(void) {
  id io = send0(gDevice, "io");
  if (!io) fatal(@"The simulator has no screen to read");
  send0(io, "updateIOPorts");
  gDescriptors = [NSMutableArray array];
  SEL reg = sel_registerName("registerScreenCallbacksWithUUID:callbackQueue:frameCallback:surfacesChangedCallback:"
                             "propertiesChangedCallback:");
  for (id port in (NSArray *)send0(io, "deviceIOPorts")) {
    if (![port respondsToSelector:sel_registerName("portIdentifier")]) continue;
    if (![[send0(port, "portIdentifier") description] isEqualToString:@"com.apple.framebuffer.display"]) continue;
    id desc = send0(port, "descriptor");
    if (![desc respondsToSelector:sel_registerName("framebufferSurface")] || ![desc respondsToSelector:reg]) continue;
    [gDescriptors addObject:desc];
    void (^frame)(void) = ^{
      screenChanged();
    };
    void (^surfaces)(void) = ^{
      gChanged = YES;
      gVideoChanged = YES;
      screenChanged();
    };
    void (^properties)(void) = ^{
    };
    ((void (*)(id, SEL, NSUUID *, dispatch_queue_t, id, id, id))objc_msgSend)(desc, reg, [NSUUID UUID],
                                                                             gPictureQueue, frame, surfaces,
                                                                             properties);
  }
  if (gDescriptors.count == 0) fatal(@"The simulator's screen was not found");
}

static void *findSymbol(const char *name) { return dlsym(RTLD_DEFAULT, name); }

static void setUpInput(void) {
  gMouse = (MouseFn)findSymbol("IndigoHIDMessageForMouseNSEvent");
  gButton = (ButtonFn)findSymbol("IndigoHIDMessageForButton");
  gKey = (KeyFn)findSymbol("IndigoHIDMessageForKeyboardArbitrary");
  Class cls = NSClassFromString(@"_TtC12SimulatorKit24SimDeviceLegacyHIDClient");
  if (!gMouse || !cls) {
    say(@"input unavailable");
    return;
  }
  NSError *err = nil;
  id client = ((id(*)(id, SEL, id, NSError **))objc_msgSend)([cls alloc], sel_registerName("initWithDevice:error:"),
                                                            gDevice, &err);
  if (!client) {
    say([NSString stringWithFormat:@"input unavailable: %@", err.localizedDescription ?: @""]);
    return;
  }
  gHID = client;
  gHIDSend = sel_registerName("sendWithMessage:freeWhenDone:completionQueue:completion:");
}

static void sendHID(void *message) {
  if (!message) return;
  if (!gHID) {
    free(message);
    return;
  }
  ((void (*)(id, SEL, void *, BOOL, dispatch_queue_t, id))objc_msgSend)(gHID, gHIDSend, message, YES, gInputQueue,
                                                                        ^(NSError *e) {
                                                                          (void)e;
                                                                        });
}

// ---- Commands. ----

static void touch(NSString *phase, double x, double y) {
  if (!gMouse) return;
  int type = [phase isEqualToString:@"up"] ? 2 : 1;
  CGPoint p = CGPointMake(clampd(x, 0, 1), clampd(y, 0, 1));
  sendHID(gMouse(&p, NULL, 0x32, type, 1.0, 1.0, gEdge));
  if (type == 2) gEdge = 0;
}

static void button(NSString *name) {
  int source;
  if ([name isEqualToString:@"lock"]) {
    source = 0x1;
  } else if ([name isEqualToString:@"siri"]) {
    source = 0x400002;
  } else if ([name isEqualToString:@"side"]) {
    source = 0xbb8;
  } else {
    return;
  }
  if (!gButton) return;
  sendHID(gButton(source, 1, 0x33));
  if (source == 0x400002) usleep(300 * 1000);
  sendHID(gButton(source, 2, 0x33));
}

static void orient(int code) {
  if (code < 1 || code > 4) return;
  NSError *err = nil;
  mach_port_t port = ((mach_port_t(*)(id, SEL, NSString *, NSError **))objc_msgSend)(
      gDevice, sel_registerName("lookup:error:"), @"PurpleWorkspacePort", &err);
  if (port == MACH_PORT_NULL) {
    say(@"rotation unavailable");
    return;
  }
  uint8_t msg[112] = {0};
  uint32_t *w = (uint32_t *)msg;
  w[0] = MACH_MSG_TYPE_COPY_SEND;
  w[1] = 108;
  w[2] = port;
  w[5] = 0x7B;
  *(uint32_t *)(msg + 0x18) = 50 | 0x20000;
  *(uint32_t *)(msg + 0x48) = 4;
  *(uint32_t *)(msg + 0x4C) = (uint32_t)code;
  kern_return_t kr = mach_msg((mach_msg_header_t *)msg, MACH_SEND_MSG, 108, 0, MACH_PORT_NULL,
                              MACH_MSG_TIMEOUT_NONE, MACH_PORT_NULL);
  if (kr != KERN_SUCCESS) say(@"rotation failed");
  gChanged = YES;
  gVideoChanged = YES;
}

// ---- Accessibility. ----

@interface VarnelAXBridge : NSObject
@end

@implementation VarnelAXBridge
- (id)accessibilityTranslationDelegateBridgeCallbackWithToken:(NSString *)token {
  (void)token;
  return ^id(id request) {
    __block id answer = nil;
    dispatch_semaphore_t done = dispatch_semaphore_create(0);
    ((void (*)(id, SEL, id, dispatch_queue_t, id))objc_msgSend)(
        gDevice, sel_registerName("sendAccessibilityRequestAsync:completionQueue:completionHandler:"), request,
        gAXReplyQueue, ^(id response) {
          answer = response;
          dispatch_semaphore_signal(done);
        });
    if (dispatch_semaphore_wait(done, dispatch_time(DISPATCH_TIME_NOW, 3 * NSEC_PER_SEC)) != 0 || !answer) {
      return send0(NSClassFromString(@"AXPTranslatorResponse"), "emptyResponse");
    }
    return answer;
  };
}
- (CGRect)accessibilityTranslationConvertPlatformFrameToSystem:(CGRect)rect withToken:(NSString *)token {
  (void)token;
  return rect;
}
- (id)accessibilityTranslationRootParentWithToken:(NSString *)token {
  (void)token;
  return nil;
}
@end

static NSString *textOf(id v) { return [v isKindOfClass:[NSString class]] ? v : @""; }

static void collect(id element, int depth, CGRect root, NSString *token, NSMutableArray *out) {
  if (out.count >= 500 || depth > 40 || !element) return;
  CGRect f = ((CGRect(*)(id, SEL))objc_msgSend)(element, sel_registerName("accessibilityFrame"));
  BOOL whole = fabs(f.size.width - root.size.width) <= 1 && fabs(f.size.height - root.size.height) <= 1;
  if (depth > 0 && f.size.width > 0 && f.size.height > 0 && !whole) {
    id value = send0(element, "accessibilityValue");
    [out addObject:@{
      @"x" : @((f.origin.x - root.origin.x) / root.size.width),
      @"y" : @((f.origin.y - root.origin.y) / root.size.height),
      @"w" : @(f.size.width / root.size.width),
      @"h" : @(f.size.height / root.size.height),
      @"label" : textOf(send0(element, "accessibilityLabel")),
      @"role" : textOf(send0(element, "accessibilityRole")),
      @"id" : textOf(send0(element, "accessibilityIdentifier")),
      @"value" : value ? textOf([value description]) : @"",
    }];
  }
  for (id child in (NSArray *)send0(element, "accessibilityChildren")) {
    if (out.count >= 500) break;
    id t = send0(child, "translation");
    if (t) ((void (*)(id, SEL, id))objc_msgSend)(t, sel_registerName("setBridgeDelegateToken:"), token);
    collect(child, depth + 1, root, token, out);
  }
}

static id gTranslator;
static VarnelAXBridge *gBridge;

static void accessibilityDump(void) {
  if (!gTranslator) {
    dlopen("/System/Library/PrivateFrameworks/AccessibilityPlatformTranslation.framework/"
           "AccessibilityPlatformTranslation",
           RTLD_NOW);
    Class cls = NSClassFromString(@"AXPTranslator");
    if (!cls ||
        ![gDevice respondsToSelector:sel_registerName(
                                         "sendAccessibilityRequestAsync:completionQueue:completionHandler:")]) {
      writeJSON(@{@"error" : @"Accessibility is not available for this simulator"});
      return;
    }
    gTranslator = send0(cls, "sharedInstance");
    gBridge = [VarnelAXBridge new];
    ((void (*)(id, SEL, id))objc_msgSend)(gTranslator, sel_registerName("setBridgeTokenDelegate:"), gBridge);
    ((void (*)(id, SEL, BOOL))objc_msgSend)(gTranslator, sel_registerName("setSupportsDelegateTokens:"), YES);
  }
  NSString *token = [NSUUID UUID].UUIDString;
  id app = ((id(*)(id, SEL, unsigned, id))objc_msgSend)(
      gTranslator, sel_registerName("frontmostApplicationWithDisplayId:bridgeDelegateToken:"), 0, token);
  if (!app) {
    writeJSON(@{@"error" : @"No app is in front"});
    return;
  }
  ((void (*)(id, SEL, id))objc_msgSend)(app, sel_registerName("setBridgeDelegateToken:"), token);
  id root = ((id(*)(id, SEL, id))objc_msgSend)(gTranslator, sel_registerName("macPlatformElementFromTranslation:"),
                                              app);
  id rootT = send0(root, "translation");
  if (rootT) ((void (*)(id, SEL, id))objc_msgSend)(rootT, sel_registerName("setBridgeDelegateToken:"), token);
  int pid = ((int (*)(id, SEL))objc_msgSend)(app, sel_registerName("pid"));
  CGRect frame = ((CGRect(*)(id, SEL))objc_msgSend)(root, sel_registerName("accessibilityFrame"));
  NSMutableArray *elements = [NSMutableArray array];
  if (frame.size.width > 0 && frame.size.height > 0) collect(root, 0, frame, token, elements);
  writeJSON(@{
    @"pid" : @(pid),
    @"name" : textOf(send0(root, "accessibilityLabel")),
    @"width" : @(frame.size.width),
    @"height" : @(frame.size.height),
    @"elements" : elements,
  });
}

// Commands of the picture queue.
static void pictureCommand(NSArray<NSString *> *w) {
  NSString *c = w[0];
  if ([c isEqualToString:@"frame"]) {
    gWanted = YES;
    pictureStep();
  } else if ([c isEqualToString:@"quality"] && w.count == 3) {
    gQuality = clampd(w[1].doubleValue, 0.1, 1);
    gScale = clampd(w[2].doubleValue, 0.25, 1);
    gChanged = YES;
  } else if ([c isEqualToString:@"video"] && w.count == 2 && [w[1] isEqualToString:@"off"]) {
    gVideoOn = NO;
    stopEncoder();
  } else if ([c isEqualToString:@"video"] && w.count == 3) {
    gVideoRate = clampi(w[1].longLongValue, 100000, 50000000);
    int side = w[2].intValue < 0 ? 0 : w[2].intValue;
    if (side != gVideoSide || !gVideoOn) stopEncoder();
    gVideoSide = side;
    gVideoOn = YES;
    gWantKey = YES;
    videoStep();
  } else if ([c isEqualToString:@"key"] && w.count == 1) {
    gWantKey = YES;
    videoStep();
  } else if ([c isEqualToString:@"bitrate"] && w.count == 2) {
    gVideoRate = clampi(w[1].longLongValue, 100000, 50000000);
    applyRate(gVideoRate);
  } else if ([c isEqualToString:@"orient"] && w.count == 2) {
    orient(w[1].intValue);
  }
}

// Commands of the input queue.
static void inputCommand(NSArray<NSString *> *w) {
  NSString *c = w[0];
  if ([c isEqualToString:@"touch"] && w.count == 4) {
    touch(w[1], w[2].doubleValue, w[3].doubleValue);
  } else if ([c isEqualToString:@"edge"] && w.count == 2) {
    gEdge = w[1].intValue;
  } else if ([c isEqualToString:@"key"] && w.count == 3) {
    if (gKey) sendHID(gKey(w[1].intValue, [w[2] isEqualToString:@"up"] ? 2 : 1));
  } else if ([c isEqualToString:@"button"] && w.count == 2) {
    button(w[1]);
  }
}

int main(int argc, char **argv) {
  @autoreleasepool {
    if (argc != 3) {
      fprintf(stderr, "usage: varnel-simview <developer dir> <udid>\n");
      return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    NSString *dev = @(argv[1]);
    NSString *udid = @(argv[2]);
    gOutLock = [NSLock new];
    openFrameworks(dev);
    gDevice = findDevice(dev, udid);

    gPictureQueue = dispatch_queue_create("varnel.simview", DISPATCH_QUEUE_SERIAL);
    gInputQueue = dispatch_queue_create("varnel.simview.input", DISPATCH_QUEUE_SERIAL);
    gAXQueue = dispatch_queue_create("varnel.simview.ax", DISPATCH_QUEUE_SERIAL);
    gAXReplyQueue = dispatch_queue_create("varnel.simview.ax.reply", DISPATCH_QUEUE_SERIAL);

    dispatch_sync(gPictureQueue, ^{
      wireScreen();
      setUpInput();
    });

    for (int i = 0; i < 50; i++) {
      __block size_t w = 0, h = 0;
      dispatch_sync(gPictureQueue, ^{
        IOSurfaceRef s = mainSurface();
        if (s) {
          w = IOSurfaceGetWidth(s);
          h = IOSurfaceGetHeight(s);
        }
      });
      if (w > 0) {
        say([NSString stringWithFormat:@"ready %zu %zu", w, h]);
        break;
      }
      usleep(100 * 1000);
    }

    // A frame callback can come before the surface's seed changes; the tick
    // catches that change.
    gTick = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, gPictureQueue);
    dispatch_source_set_timer(gTick, dispatch_time(DISPATCH_TIME_NOW, 250 * NSEC_PER_MSEC), 250 * NSEC_PER_MSEC,
                              50 * NSEC_PER_MSEC);
    dispatch_source_set_event_handler(gTick, ^{
      screenChanged();
    });
    dispatch_resume(gTick);

    char *line = NULL;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, stdin)) >= 0) {
      while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
      @autoreleasepool {
        NSString *text = @(line);
        if (!text) continue;
        NSArray<NSString *> *words = [text componentsSeparatedByString:@" "];
        if (words.count == 0 || words[0].length == 0) continue;
        NSString *c = words[0];
        if ([text isEqualToString:@"ax"]) {
          dispatch_async(gAXQueue, ^{
            @autoreleasepool {
              accessibilityDump();
            }
          });
        } else if ([c isEqualToString:@"touch"] || [c isEqualToString:@"edge"] || [c isEqualToString:@"button"] ||
                   ([c isEqualToString:@"key"] && words.count > 1)) {
          // Touches and keys never wait behind a picture being made.
          dispatch_sync(gInputQueue, ^{
            inputCommand(words);
          });
        } else {
          dispatch_sync(gPictureQueue, ^{
            pictureCommand(words);
          });
        }
      }
    }
    free(line);
  }
  return 0;
}

// The screen helper's source text, compiled on the Mac by `xcrun clang`
// (see HelperBuildArgs). It is handed to the compiler byte for byte.
#include "internal/screen/mac.h"

namespace varnel::screen {

const std::string_view kHelperSource =
    R"OBJC(// varnel-screen: captures the main display as H.264, reports and asks for
// Screen Recording and Accessibility, and replays a viewer's input.
#import <ApplicationServices/ApplicationServices.h>
#import <CoreMedia/CoreMedia.h>
#import <CoreVideo/CoreVideo.h>
#import <Foundation/Foundation.h>
#import <ScreenCaptureKit/ScreenCaptureKit.h>
#import <VideoToolbox/VideoToolbox.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static VTCompressionSessionRef encoder;
static size_t srcW, srcH;
static volatile int keyWanted = 1;
static int64_t frameCount;
static int buttons;
static NSLock *outLock;

static const char *state(bool ok) { return ok ? "granted" : "denied"; }

static void printAccess(void) {
  bool screen = CGPreflightScreenCaptureAccess();
  bool input = AXIsProcessTrusted();
  printf("{\"screen\":\"%s\",\"input\":\"%s\"}\n", state(screen), state(input));
  fflush(stdout);
}

static void put32(uint8_t *p, uint32_t v) {
  p[0] = v >> 24;
  p[1] = v >> 16;
  p[2] = v >> 8;
  p[3] = v;
}

static void writePicture(NSData *data, char kind) {
  uint8_t head[16] = {0};
  put32(head, (uint32_t)data.length);
  put32(head + 4, (uint32_t)srcW);
  put32(head + 8, (uint32_t)srcH);
  head[12] = (uint8_t)kind;
  [outLock lock];
  fwrite(head, 1, sizeof head, stdout);
  fwrite(data.bytes, 1, data.length, stdout);
  fflush(stdout);
  [outLock unlock];
}

static const uint8_t startCode[4] = {0, 0, 0, 1};

static void encoded(void *ref, void *frameRef, OSStatus status, VTEncodeInfoFlags flags,
                    CMSampleBufferRef sample) {
  (void)ref, (void)frameRef, (void)flags;
  if (status != noErr || sample == NULL || !CMSampleBufferDataIsReady(sample)) return;
  bool key = true;
  CFArrayRef attachments = CMSampleBufferGetSampleAttachmentsArray(sample, false);
  if (attachments != NULL && CFArrayGetCount(attachments) > 0) {
    CFDictionaryRef a = CFArrayGetValueAtIndex(attachments, 0);
    CFBooleanRef notSync = CFDictionaryGetValue(a, kCMSampleAttachmentKey_NotSync);
    if (notSync != NULL && CFBooleanGetValue(notSync)) key = false;
  }
  NSMutableData *out = [NSMutableData data];
  if (key) {
    CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(sample);
    size_t count = 0;
    CMVideoFormatDescriptionGetH264ParameterSetAtIndex(format, 0, NULL, NULL, &count, NULL);
    for (size_t i = 0; i < count; i++) {
      const uint8_t *set = NULL;
      size_t size = 0;
      if (CMVideoFormatDescriptionGetH264ParameterSetAtIndex(format, i, &set, &size, NULL, NULL) != noErr) continue;
      [out appendBytes:startCode length:4];
      [out appendBytes:set length:size];
    }
  }
  CMBlockBufferRef block = CMSampleBufferGetDataBuffer(sample);
  size_t total = 0;
  char *bytes = NULL;
  if (CMBlockBufferGetDataPointer(block, 0, NULL, &total, &bytes) != noErr) return;
  size_t at = 0;
  while (at + 4 <= total) {
    uint32_t len = ((uint8_t)bytes[at] << 24) | ((uint8_t)bytes[at + 1] << 16) | ((uint8_t)bytes[at + 2] << 8) |
                   (uint8_t)bytes[at + 3];
    at += 4;
    if (len > total - at) break;
    [out appendBytes:startCode length:4];
    [out appendBytes:bytes + at length:len];
    at += len;
  }
  writePicture(out, key ? 'K' : 'D');
}

@interface Output : NSObject <SCStreamOutput, SCStreamDelegate>
@end

@implementation Output
- (void)stream:(SCStream *)stream didOutputSampleBuffer:(CMSampleBufferRef)sample ofType:(SCStreamOutputType)type {
  (void)stream;
  if (type != SCStreamOutputTypeScreen || encoder == NULL) return;
  CFArrayRef attachments = CMSampleBufferGetSampleAttachmentsArray(sample, false);
  if (attachments != NULL && CFArrayGetCount(attachments) > 0) {
    CFDictionaryRef a = CFArrayGetValueAtIndex(attachments, 0);
    CFNumberRef st = CFDictionaryGetValue(a, (__bridge CFStringRef)SCStreamFrameInfoStatus);
    if (st != NULL) {
      int v = 0;
      CFNumberGetValue(st, kCFNumberIntType, &v);
      if (v != SCFrameStatusComplete) return;
    }
  }
  CVImageBufferRef image = CMSampleBufferGetImageBuffer(sample);
  if (image == NULL) return;
  NSDictionary *opts = nil;
  if (keyWanted) {
    keyWanted = 0;
    opts = @{(__bridge NSString *)kVTEncodeFrameOptionKey_ForceKeyFrame : @YES};
  }
  CMTime pts = CMTimeMake(frameCount++, 30);
  VTCompressionSessionEncodeFrame(encoder, image, pts, kCMTimeInvalid, (__bridge CFDictionaryRef)opts, NULL, NULL);
}
- (void)stream:(SCStream *)stream didStopWithError:(NSError *)error {
  (void)stream;
  fprintf(stderr, "capture stopped: %s\n", error.localizedDescription.UTF8String);
  exit(3);
}
@end

static CGPoint pointAt(double x, double y) {
  CGRect b = CGDisplayBounds(CGMainDisplayID());
  return CGPointMake(b.origin.x + x * b.size.width, b.origin.y + y * b.size.height);
}

static void post(CGEventRef e) {
  if (e == NULL) return;
  CGEventPost(kCGHIDEventTap, e);
  CFRelease(e);
}

static void move(double x, double y) {
  CGEventType type = kCGEventMouseMoved;
  CGMouseButton button = kCGMouseButtonLeft;
  if (buttons & 1) type = kCGEventLeftMouseDragged;
  else if (buttons & 4) type = kCGEventRightMouseDragged;
  else if (buttons & 2) type = kCGEventOtherMouseDragged;
  if (buttons & 4) button = kCGMouseButtonRight;
  else if (buttons & 2) button = kCGMouseButtonCenter;
  post(CGEventCreateMouseEvent(NULL, type, pointAt(x, y), button));
}

static void press(bool down, int button, double x, double y) {
  static const CGEventType downs[3] = {kCGEventLeftMouseDown, kCGEventOtherMouseDown, kCGEventRightMouseDown};
  static const CGEventType ups[3] = {kCGEventLeftMouseUp, kCGEventOtherMouseUp, kCGEventRightMouseUp};
  static const CGMouseButton which[3] = {kCGMouseButtonLeft, kCGMouseButtonCenter, kCGMouseButtonRight};
  post(CGEventCreateMouseEvent(NULL, down ? downs[button] : ups[button], pointAt(x, y), which[button]));
  if (down) buttons |= 1 << button;
  else buttons &= ~(1 << button);
}

static void typeText(const char *hex) {
  size_t n = strnlen(hex, 8192) / 2;
  NSMutableData *bytes = [NSMutableData dataWithLength:n];
  uint8_t *p = bytes.mutableBytes;
  for (size_t i = 0; i < n; i++) {
    unsigned v = 0;
    if (sscanf(hex + 2 * i, "%2x", &v) != 1) return;
    p[i] = (uint8_t)v;
  }
  NSString *text = [[NSString alloc] initWithData:bytes encoding:NSUTF8StringEncoding];
  if (text == nil) return;
  for (NSUInteger i = 0; i < text.length; i++) {
    UniChar unit = [text characterAtIndex:i];
    for (int down = 1; down >= 0; down--) {
      CGEventRef e = CGEventCreateKeyboardEvent(NULL, 0, down);
      if (e == NULL) continue;
      CGEventKeyboardSetUnicodeString(e, 1, &unit);
      post(e);
    }
  }
}

static void keycode(int vk, int down, int flags) {
  CGEventRef e = CGEventCreateKeyboardEvent(NULL, (CGKeyCode)vk, down != 0);
  if (e == NULL) return;
  CGEventFlags f = 0;
  if (flags & 1) f |= kCGEventFlagMaskShift;
  if (flags & 2) f |= kCGEventFlagMaskControl;
  if (flags & 4) f |= kCGEventFlagMaskAlternate;
  if (flags & 8) f |= kCGEventFlagMaskCommand;
  CGEventSetFlags(e, f);
  post(e);
}

static void command(char *line) {
  char word[16] = {0};
  int used = 0;
  if (sscanf(line, "%15s%n", word, &used) != 1) return;
  const char *rest = line + used;
  double x, y;
  int a, b, c;
  if (strcmp(word, "key") == 0) {
    keyWanted = 1;
  } else if (strcmp(word, "move") == 0) {
    if (sscanf(rest, "%lf %lf", &x, &y) == 2) move(x, y);
  } else if (strcmp(word, "down") == 0 || strcmp(word, "up") == 0) {
    if (sscanf(rest, "%d %lf %lf", &a, &x, &y) == 3 && a >= 0 && a <= 2) press(word[0] == 'd', a, x, y);
  } else if (strcmp(word, "wheel") == 0) {
    if (sscanf(rest, "%lf %lf", &x, &y) == 2)
      post(CGEventCreateScrollWheelEvent(NULL, kCGScrollEventUnitPixel, 2, (int32_t)(-y), (int32_t)(-x)));
  } else if (strcmp(word, "keycode") == 0) {
    if (sscanf(rest, "%d %d %d", &a, &b, &c) == 3) keycode(a, b, c);
  } else if (strcmp(word, "text") == 0) {
    while (*rest == ' ') rest++;
    typeText(rest);
  }
}

static int stream(long rate, long side) {
  if (@available(macOS 12.3, *)) {
  } else {
    fprintf(stderr, "remote desktop needs macOS 12.3 or later\n");
    return 2;
  }
  if (!CGPreflightScreenCaptureAccess()) {
    fprintf(stderr, "Screen Recording is not allowed for Varnel\n");
    return 2;
  }
  __block SCShareableContent *content = nil;
  dispatch_semaphore_t got = dispatch_semaphore_create(0);
  [SCShareableContent getShareableContentWithCompletionHandler:^(SCShareableContent *c, NSError *e) {
    (void)e;
    content = c;
    dispatch_semaphore_signal(got);
  }];
  dispatch_semaphore_wait(got, dispatch_time(DISPATCH_TIME_NOW, 10 * NSEC_PER_SEC));
  SCDisplay *display = nil;
  CGDirectDisplayID mainID = CGMainDisplayID();
  for (SCDisplay *d in content.displays) {
    if (d.displayID == mainID) display = d;
  }
  if (display == nil) display = content.displays.firstObject;
  if (display == nil) {
    fprintf(stderr, "no display to capture\n");
    return 2;
  }
  srcW = CGDisplayPixelsWide(display.displayID);
  srcH = CGDisplayPixelsHigh(display.displayID);
  double factor = 1;
  size_t longer = srcW > srcH ? srcW : srcH;
  if (side > 0 && longer > (size_t)side) factor = (double)side / (double)longer;
  int32_t w = ((int32_t)(srcW * factor)) & ~1;
  int32_t h = ((int32_t)(srcH * factor)) & ~1;

  NSDictionary *encoderOptions = @{@"EnableLowLatencyRateControl" : @YES};
  OSStatus st = VTCompressionSessionCreate(NULL, w, h, kCMVideoCodecType_H264, (__bridge CFDictionaryRef)encoderOptions, NULL,
                                           NULL, encoded, NULL, &encoder);
  if (st != noErr)
    st = VTCompressionSessionCreate(NULL, w, h, kCMVideoCodecType_H264, NULL, NULL, NULL, encoded, NULL, &encoder);
  if (st != noErr) {
    fprintf(stderr, "video unavailable: %d\n", (int)st);
    return 2;
  }
  VTSessionSetProperty(encoder, kVTCompressionPropertyKey_RealTime, kCFBooleanTrue);
  VTSessionSetProperty(encoder, kVTCompressionPropertyKey_AllowFrameReordering, kCFBooleanFalse);
  VTSessionSetProperty(encoder, kVTCompressionPropertyKey_ProfileLevel,
                       kVTProfileLevel_H264_ConstrainedBaseline_AutoLevel);
  VTSessionSetProperty(encoder, kVTCompressionPropertyKey_ExpectedFrameRate, (__bridge CFNumberRef) @30);
  VTSessionSetProperty(encoder, kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration, (__bridge CFNumberRef) @10);
  VTSessionSetProperty(encoder, kVTCompressionPropertyKey_AverageBitRate, (__bridge CFNumberRef) @(rate));
  NSArray *limit = @[ @(rate * 3 / 2 / 8), @1 ];
  VTSessionSetProperty(encoder, kVTCompressionPropertyKey_DataRateLimits, (__bridge CFArrayRef)limit);
  VTCompressionSessionPrepareToEncodeFrames(encoder);

  SCContentFilter *filter = [[SCContentFilter alloc] initWithDisplay:display excludingWindows:@[]];
  SCStreamConfiguration *config = [[SCStreamConfiguration alloc] init];
  config.width = w;
  config.height = h;
  config.minimumFrameInterval = CMTimeMake(1, 30);
  config.pixelFormat = kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
  config.showsCursor = YES;
  config.queueDepth = 5;
  Output *output = [[Output alloc] init];
  SCStream *capture = [[SCStream alloc] initWithFilter:filter configuration:config delegate:output];
  NSError *error = nil;
  dispatch_queue_t queue = dispatch_queue_create("varnel.screen", DISPATCH_QUEUE_SERIAL);
  if (![capture addStreamOutput:output type:SCStreamOutputTypeScreen sampleHandlerQueue:queue error:&error]) {
    fprintf(stderr, "capture: %s\n", error.localizedDescription.UTF8String);
    return 2;
  }
  __block NSError *startError = nil;
  dispatch_semaphore_t started = dispatch_semaphore_create(0);
  [capture startCaptureWithCompletionHandler:^(NSError *e) {
    startError = e;
    dispatch_semaphore_signal(started);
  }];
  dispatch_semaphore_wait(started, dispatch_time(DISPATCH_TIME_NOW, 10 * NSEC_PER_SEC));
  if (startError != nil) {
    fprintf(stderr, "capture: %s\n", startError.localizedDescription.UTF8String);
    return 2;
  }
  fprintf(stderr, "ready %zu %zu\n", srcW, srcH);
  fflush(stderr);

  static char line[16384];
  while (fgets(line, sizeof line, stdin) != NULL) {
    @autoreleasepool {
      line[strcspn(line, "\n")] = 0;
      command(line);
    }
  }
  dispatch_semaphore_t stopped = dispatch_semaphore_create(0);
  [capture stopCaptureWithCompletionHandler:^(NSError *e) {
    (void)e;
    dispatch_semaphore_signal(stopped);
  }];
  dispatch_semaphore_wait(stopped, dispatch_time(DISPATCH_TIME_NOW, 3 * NSEC_PER_SEC));
  VTCompressionSessionCompleteFrames(encoder, kCMTimeInvalid);
  VTCompressionSessionInvalidate(encoder);
  return 0;
}

int main(int argc, char **argv) {
  @autoreleasepool {
    outLock = [[NSLock alloc] init];
    if (argc == 2 && strcmp(argv[1], "check") == 0) {
      printAccess();
      return 0;
    }
    if (argc == 2 && strcmp(argv[1], "ask") == 0) {
      CGRequestScreenCaptureAccess();
      NSDictionary *opts = @{(__bridge NSString *)kAXTrustedCheckOptionPrompt : @YES};
      AXIsProcessTrustedWithOptions((__bridge CFDictionaryRef)opts);
      printAccess();
      return 0;
    }
    if (argc >= 4 && strcmp(argv[1], "stream") == 0) return stream(strtol(argv[2], NULL, 10), strtol(argv[3], NULL, 10));
    fprintf(stderr, "usage: varnel-screen check | ask | stream <bit/s> <longest side>\n");
    return 1;
  }
}
)OBJC";

}  // namespace varnel::screen

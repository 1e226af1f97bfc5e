// Stand-in of the macOS CoreFoundation framework, for building and testing the macOS
// bodies on Linux: only the types, constants and calls that those bodies use, under their
// public names. A build on a Mac uses the real framework instead; this directory is not
// built there. MacOSXStandIn.h lets a test drive what the stand-in reports.
//
// Objects are reference counted (CFRetain, CFRelease), as the framework's are. A run loop
// belongs to one thread: CFRunLoopRun runs its sources and timers on that thread until
// CFRunLoopStop ends the run or the default mode has neither source nor timer left; a stop
// of a loop that is not running is not kept. Only the default mode exists.
#pragma once

#include <cstdint>

extern "C" {

typedef unsigned char Boolean;
typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned long CFOptionFlags;
typedef uint32_t CFStringEncoding;
typedef double CFTimeInterval;
typedef double CFAbsoluteTime;

typedef const void* CFTypeRef;
typedef const struct CFStandInAllocator* CFAllocatorRef;
typedef const struct CFStandInString* CFStringRef;
typedef const struct CFStandInArray* CFArrayRef;
typedef struct CFStandInArray* CFMutableArrayRef;
typedef const struct CFStandInDictionary* CFDictionaryRef;
typedef CFStringRef CFRunLoopMode;
typedef struct CFStandInRunLoop* CFRunLoopRef;
typedef struct CFStandInRunLoopSource* CFRunLoopSourceRef;
typedef struct CFStandInRunLoopTimer* CFRunLoopTimerRef;

extern const CFAllocatorRef kCFAllocatorDefault;
extern const CFRunLoopMode kCFRunLoopDefaultMode;

enum : CFStringEncoding { kCFStringEncodingUTF8 = 0x08000100 };

CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);
CFTypeID CFGetTypeID(CFTypeRef object);

// Strings.
CFTypeID CFStringGetTypeID(void);
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text,
                                      CFStringEncoding encoding);
CFIndex CFStringGetLength(CFStringRef text);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
Boolean CFStringGetCString(CFStringRef text, char* buffer, CFIndex size, CFStringEncoding encoding);
const char* CFStringGetCStringPtr(CFStringRef text, CFStringEncoding encoding);
// A string that lives as long as the program; releasing it does nothing.
CFStringRef CFStandInConstantString(const char* text);
#define CFSTR(text) CFStandInConstantString("" text "")

// Arrays of objects, retained while they are in the array.
typedef struct {
    CFIndex version;
    const void* retain;
    const void* release;
    const void* copyDescription;
    const void* equal;
} CFArrayCallBacks;
extern const CFArrayCallBacks kCFTypeArrayCallBacks;

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                       const CFArrayCallBacks* callBacks);
void CFArrayAppendValue(CFMutableArrayRef array, const void* value);
CFIndex CFArrayGetCount(CFArrayRef array);
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);

// Dictionaries: string keys, object values.
const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key);

// Time: seconds since the first instant of 2001.
CFAbsoluteTime CFAbsoluteTimeGetCurrent(void);

// Run loops.
CFRunLoopRef CFRunLoopGetCurrent(void);
void CFRunLoopRun(void);
typedef int32_t SInt32;
enum : SInt32 {
    kCFRunLoopRunFinished = 1,
    kCFRunLoopRunStopped = 2,
    kCFRunLoopRunTimedOut = 3,
    kCFRunLoopRunHandledSource = 4,
};
SInt32 CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds,
                          Boolean returnAfterSourceHandled);
void CFRunLoopStop(CFRunLoopRef loop);
void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRunLoopRemoveSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source);

typedef struct {
    CFIndex version;
    void* info;
    const void* (*retain)(const void* info);
    void (*release)(const void* info);
    CFStringRef (*copyDescription)(const void* info);
} CFRunLoopTimerContext;
typedef void (*CFRunLoopTimerCallBack)(CFRunLoopTimerRef timer, void* info);

CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef allocator, CFAbsoluteTime fireDate,
                                       CFTimeInterval interval, CFOptionFlags flags, CFIndex order,
                                       CFRunLoopTimerCallBack callout,
                                       CFRunLoopTimerContext* context);
void CFRunLoopAddTimer(CFRunLoopRef loop, CFRunLoopTimerRef timer, CFRunLoopMode mode);
void CFRunLoopRemoveTimer(CFRunLoopRef loop, CFRunLoopTimerRef timer, CFRunLoopMode mode);
void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer, CFAbsoluteTime fireDate);

}  // extern "C"

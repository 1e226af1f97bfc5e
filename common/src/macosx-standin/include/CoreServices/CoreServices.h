// Stand-in of the FSEvents service of the macOS CoreServices framework (see
// CoreFoundation/CoreFoundation.h for what the stand-in is). A build on a Mac uses the
// real framework instead.
//
// A stream covers its paths and every path below them. Started and scheduled on a run
// loop, it hands each batch of events that a test delivers for those paths to its
// callback on that loop's thread; a stream made to start from an earlier event id is first
// given the delivered events after that id, then a HistoryDone event; a stream started
// again after a stop is given what it missed meanwhile, unless it was made "since now".
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstddef>
#include <cstdint>

extern "C" {

typedef uint64_t FSEventStreamEventId;
typedef uint32_t FSEventStreamEventFlags;
typedef uint32_t FSEventStreamCreateFlags;
typedef struct FSEventStreamStandIn* FSEventStreamRef;
typedef const struct FSEventStreamStandIn* ConstFSEventStreamRef;

enum : FSEventStreamEventId { kFSEventStreamEventIdSinceNow = 0xFFFFFFFFFFFFFFFFull };

enum : FSEventStreamCreateFlags {
    kFSEventStreamCreateFlagNoDefer = 0x00000002,
    kFSEventStreamCreateFlagFileEvents = 0x00000010,
};

enum : FSEventStreamEventFlags {
    kFSEventStreamEventFlagMustScanSubDirs = 0x00000001,
    kFSEventStreamEventFlagUserDropped = 0x00000002,
    kFSEventStreamEventFlagKernelDropped = 0x00000004,
    kFSEventStreamEventFlagEventIdsWrapped = 0x00000008,
    kFSEventStreamEventFlagHistoryDone = 0x00000010,
    kFSEventStreamEventFlagRootChanged = 0x00000020,
    kFSEventStreamEventFlagMount = 0x00000040,
    kFSEventStreamEventFlagUnmount = 0x00000080,
    kFSEventStreamEventFlagItemCreated = 0x00000100,
    kFSEventStreamEventFlagItemRemoved = 0x00000200,
    kFSEventStreamEventFlagItemInodeMetaMod = 0x00000400,
    kFSEventStreamEventFlagItemRenamed = 0x00000800,
    kFSEventStreamEventFlagItemModified = 0x00001000,
    kFSEventStreamEventFlagItemFinderInfoMod = 0x00002000,
    kFSEventStreamEventFlagItemChangeOwner = 0x00004000,
    kFSEventStreamEventFlagItemXattrMod = 0x00008000,
    kFSEventStreamEventFlagItemIsFile = 0x00010000,
    kFSEventStreamEventFlagItemIsDir = 0x00020000,
    kFSEventStreamEventFlagItemIsSymlink = 0x00040000,
    kFSEventStreamEventFlagOwnEvent = 0x00080000,
    kFSEventStreamEventFlagItemIsHardlink = 0x00100000,
    kFSEventStreamEventFlagItemIsLastHardlink = 0x00200000,
    kFSEventStreamEventFlagItemCloned = 0x00400000,
};

typedef struct {
    CFIndex version;
    void* info;
    const void* (*retain)(const void* info);
    void (*release)(const void* info);
    CFStringRef (*copyDescription)(const void* info);
} FSEventStreamContext;

// eventPaths is a char** of numEvents paths (an entry may be null).
typedef void (*FSEventStreamCallback)(ConstFSEventStreamRef stream, void* info, size_t numEvents,
                                      void* eventPaths, const FSEventStreamEventFlags flags[],
                                      const FSEventStreamEventId ids[]);

FSEventStreamRef FSEventStreamCreate(CFAllocatorRef allocator, FSEventStreamCallback callback,
                                     FSEventStreamContext* context, CFArrayRef pathsToWatch,
                                     FSEventStreamEventId sinceWhen, CFTimeInterval latency,
                                     FSEventStreamCreateFlags flags);
void FSEventStreamScheduleWithRunLoop(FSEventStreamRef stream, CFRunLoopRef loop, CFStringRef mode);
void FSEventStreamUnscheduleFromRunLoop(FSEventStreamRef stream, CFRunLoopRef loop,
                                        CFStringRef mode);
Boolean FSEventStreamStart(FSEventStreamRef stream);
void FSEventStreamStop(FSEventStreamRef stream);
void FSEventStreamInvalidate(FSEventStreamRef stream);
void FSEventStreamRetain(FSEventStreamRef stream);
void FSEventStreamRelease(FSEventStreamRef stream);
// Sync: the events not yet handed over are given to the callback before it returns (on
// the calling thread). Async: they are handed to the stream's run loop.
void FSEventStreamFlushSync(FSEventStreamRef stream);
FSEventStreamEventId FSEventStreamFlushAsync(FSEventStreamRef stream);
FSEventStreamEventId FSEventStreamGetLatestEventId(ConstFSEventStreamRef stream);

}  // extern "C"

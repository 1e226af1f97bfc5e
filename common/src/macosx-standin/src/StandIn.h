// The inside of the stand-in of the macOS interfaces: its reference-counted objects, the
// one lock that guards all of its state, the run loops that deliver its callbacks and the
// failures a test asked for.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "MacOSXStandIn.h"

namespace macosxStandIn::detail {

enum TypeId : CFTypeID {
    kString = 7,
    kArray,
    kDictionary,
    kRunLoop,
    kRunLoopSource,
    kRunLoopTimer,
    kPreferences,
    kNetworkSet,
    kNetworkService,
    kNetworkInterface,
    kDynamicStore,
    kEventStream,
};

struct Object {
    explicit Object(CFTypeID id) : type(id) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    const CFTypeID type;
    std::atomic<long> references{1};
    bool immortal = false;
};

// Takes a reference unless the object is already being destroyed (found through a
// registry while its last reference went).
inline bool retainIfAlive(const void* ref) {
    auto* object = const_cast<Object*>(static_cast<const Object*>(ref));
    long count = object->references.load();
    while (count > 0) {
        if (object->references.compare_exchange_weak(count, count + 1))
            return true;
    }
    return false;
}

// Every state of the stand-in; never held while a callback of a body runs or while an
// object is released.
std::mutex& lock();

// 0, or the error a test asked the call to fail with.
int failureOf(Call call);

// A CFString of the text (+1 reference).
CFStringRef makeString(const std::string& text);
std::string textOf(CFStringRef text);
// A CFArray of strings (+1 reference).
CFArrayRef makeStringArray(const std::vector<std::string>& texts);
std::vector<std::string> textsOf(CFArrayRef array);
CFDictionaryRef makeDictionary(const std::map<std::string, std::string>& values);

// Queues work on the run loop that `source` is on: it runs on the loop's thread, unless
// the source has left that loop or been invalidated before its turn. False when the
// source is on no loop. Takes the lock itself.
bool post(CFRunLoopSourceRef source, std::function<void()> work);
CFRunLoopSourceRef makeSource();
bool isScheduled(CFRunLoopSourceRef source);

void resetNetwork();
void resetEvents();
void resetSystem();
void resetClock();

}  // namespace macosxStandIn::detail

// The stand-in's objects, strings, arrays, dictionaries, time and run loops.
#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "StandIn.h"

using macosxStandIn::detail::Object;
namespace detail = macosxStandIn::detail;

// Implements part of Core Foundation on the C++ standard library: counted objects, containers that
// own references, and one run loop per thread. CFRetain and CFRelease work on the Object base,
// whose virtual destructor frees what an object holds. A loop's thread picks queued work and due
// timers under detail::lock() and runs them after letting it go; other threads change the loop
// under that lock and wake it through `changed`. Tests can hold the timer clock and use settle to
// wait for the loops. References taken off a loop are released after unlocking, because
// destructors may take the lock, which is not recursive.
struct CFStandInAllocator {};

namespace {
// Raised and lowered by the timer's constructor and destructor, so it counts timer objects still
// referenced, whether or not they are on a loop. Atomic because a timer may be freed without the
// lock.
std::atomic<int> s_liveTimers{0};

// The clock of the timers: the real one, unless a test holds it (under the lock).
struct Clock {
    bool held = false;
    // Read only while `held` is set; holdClock gives it a fresh start each time the clock goes
    // from running to held.
    CFAbsoluteTime heldAt = 0;
    // Raised by every settle: a loop that idles has seen what came before.
    unsigned long generation = 0;
    // Waited on by settle. Notified when a loop idles, ends its run or is destroyed, since each of
    // these can change what settle is waiting for.
    std::condition_variable idled;
};

// Allocated once and not destroyed, so that a run loop released late, while its thread or the
// program ends, can still reach it.
Clock& timerClock() {
    static Clock* c = new Clock;
    return *c;
}

CFAbsoluteTime realNow() {
    constexpr double kSince1970 = 978307200.0;  // 1970-01-01 to 2001-01-01, in seconds
    using Seconds = std::chrono::duration<double>;
    return std::chrono::duration_cast<Seconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() -
           kSince1970;
}

// Under the lock.
CFAbsoluteTime timerNow() {
    return timerClock().held ? timerClock().heldAt : realNow();
}

}  // namespace

struct CFStandInString : Object {
    explicit CFStandInString(std::string value) : Object(detail::kString), text(std::move(value)) {}
    std::string text;
};

// Owns one reference to each element: CFArrayAppendValue retains, while makeStringArray passes on
// the reference it got from makeString.
struct CFStandInArray : Object {
    CFStandInArray() : Object(detail::kArray) {}
    ~CFStandInArray() override {
        for (CFTypeRef value : values)
            CFRelease(value);
    }
    std::vector<CFTypeRef> values;
};

struct CFStandInDictionary : Object {
    CFStandInDictionary() : Object(detail::kDictionary) {}
    ~CFStandInDictionary() override {
        for (auto& entry : values)
            CFRelease(entry.second);
    }
    // Keyed by the text itself, so a lookup works with any string object of equal content. The
    // values are owned, the keys are plain copies.
    std::map<std::string, CFTypeRef> values;
};

struct CFStandInRunLoopSource : Object {
    CFStandInRunLoopSource() : Object(detail::kRunLoopSource) {}
    CFRunLoopRef loop = nullptr;  // under the lock
    // Goes from true to false once and does not come back; an invalid source can no longer be
    // added to a loop.
    bool valid = true;
};

struct CFStandInRunLoopTimer : Object {
    CFStandInRunLoopTimer() : Object(detail::kRunLoopTimer) { s_liveTimers.fetch_add(1); }
    ~CFStandInRunLoopTimer() override { s_liveTimers.fetch_sub(1); }
    CFRunLoopRef loop = nullptr;
    bool valid = true;
    // An absolute time on the timer clock. The loop moves it on before a repeating timer's
    // callback runs.
    CFAbsoluteTime fireDate = 0;
    CFTimeInterval interval = 0;
    CFRunLoopTimerCallBack callout = nullptr;
    void* info = nullptr;
};

struct CFStandInRunLoop : Object {
    CFStandInRunLoop() : Object(detail::kRunLoop) {}
    ~CFStandInRunLoop() override;
    // Used with the one lock; whoever changes sources, timers, work, fire dates or the clock
    // notifies it so that the loop looks again.
    std::condition_variable changed;
    std::set<CFRunLoopSourceRef> sources;  // each holds a reference
    std::set<CFRunLoopTimerRef> timers;    // each holds a reference
    struct Work {
        CFRunLoopSourceRef source;  // holds a reference
        std::function<void()> run;
    };
    std::deque<Work> work;
    // Set for the length of CFRunLoopRunInMode. A stop counts only while it is set, and settle
    // does not take a loop with sources or timers as idle without it.
    bool running = false;
    bool stopRequested = false;
    // The clock generation at which the loop last waited with nothing left to do.
    unsigned long idleGeneration = 0;
};

namespace {

// Gives kCFAllocatorDefault an address that is not null. The create functions here ignore their
// allocator and use new.
const CFStandInAllocator s_defaultAllocator{};

Object* objectOf(CFTypeRef ref) {
    return const_cast<Object*>(static_cast<const Object*>(ref));
}

// Every run loop alive, for the clock and settle (under the lock).
std::set<CFRunLoopRef>& loops() {
    static std::set<CFRunLoopRef>* all = new std::set<CFRunLoopRef>;
    return *all;
}

// The run loop of this thread, released when the thread ends.
struct ThreadLoop {
    // The thread's own reference. CFRunLoopGetCurrent hands the pointer out without adding one, so
    // a caller that keeps it past the thread's life must retain it.
    CFRunLoopRef loop = nullptr;
    ~ThreadLoop() {
        if (loop != nullptr)
            CFRelease(loop);
    }
};
thread_local ThreadLoop t_loop;

}  // namespace

extern "C" {

const CFAllocatorRef kCFAllocatorDefault = &s_defaultAllocator;
const CFRunLoopMode kCFRunLoopDefaultMode = CFStandInConstantString("kCFRunLoopDefaultMode");
const CFArrayCallBacks kCFTypeArrayCallBacks = {0, nullptr, nullptr, nullptr, nullptr};

CFTypeRef CFRetain(CFTypeRef object) {
    if (object != nullptr)
        objectOf(object)->references.fetch_add(1);
    return object;
}

// The thread that takes the count from 1 to 0 deletes the object. Call it without detail::lock():
// destructors of run loops and event streams take that lock and would block on it.
void CFRelease(CFTypeRef object) {
    if (object == nullptr)
        return;
    Object* target = objectOf(object);
    if (target->immortal)
        return;
    if (target->references.fetch_sub(1) == 1)
        delete target;
}

CFTypeID CFGetTypeID(CFTypeRef object) {
    return object != nullptr ? objectOf(object)->type : 0;
}

CFTypeID CFStringGetTypeID(void) {
    return detail::kString;
}

// The text is copied and the caller gets the first reference. The encoding is ignored and the
// bytes are kept as they come.
CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding) {
    return text != nullptr ? new CFStandInString(text) : nullptr;
}

CFIndex CFStringGetLength(CFStringRef text) {
    return text != nullptr ? static_cast<CFIndex>(text->text.size()) : 0;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding) {
    return length * 4;
}

// Copies all or nothing: the buffer needs room for the terminator too, so "abc" fits in 4 bytes
// and fails with 3, leaving the buffer untouched.
Boolean CFStringGetCString(CFStringRef text, char* buffer, CFIndex size, CFStringEncoding) {
    if (text == nullptr || buffer == nullptr || size <= 0 ||
        text->text.size() + 1 > static_cast<size_t>(size))
        return false;
    std::memcpy(buffer, text->text.c_str(), text->text.size() + 1);
    return true;
}

// Never a direct pointer: callers must cope with null, as with the framework.
const char* CFStringGetCStringPtr(CFStringRef, CFStringEncoding) {
    return nullptr;
}

// Gives the same object for equal text, so constants can be compared by pointer. The objects are
// immortal, hence a surplus CFRelease does not free them. It has a mutex of its own and does not
// need detail::lock(), which also lets it run while global constants are being set up.
CFStringRef CFStandInConstantString(const char* text) {
    static std::mutex mutex;
    static std::unordered_map<std::string, CFStandInString*>* strings =
        new std::unordered_map<std::string, CFStandInString*>;
    std::lock_guard<std::mutex> guard(mutex);
    // A new key starts with a null pointer, which is how the first request for a text is told from
    // later ones.
    CFStandInString*& string = (*strings)[text];
    if (string == nullptr) {
        string = new CFStandInString(text);
        string->immortal = true;
    }
    return string;
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex, const CFArrayCallBacks*) {
    return new CFStandInArray;
}

void CFArrayAppendValue(CFMutableArrayRef array, const void* value) {
    array->values.push_back(CFRetain(value));
}

CFIndex CFArrayGetCount(CFArrayRef array) {
    return array != nullptr ? static_cast<CFIndex>(array->values.size()) : 0;
}

// The reference stays with the array: the value is good as long as the array keeps it. An index
// outside 0 to count - 1 gives null.
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
    if (array == nullptr || index < 0 || static_cast<size_t>(index) >= array->values.size())
        return nullptr;
    return array->values[static_cast<size_t>(index)];
}

const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key) {
    // CFGetTypeID gives 0 for a null key, so this test also turns null away before the cast.
    if (dictionary == nullptr || CFGetTypeID(key) != detail::kString)
        return nullptr;
    auto found = dictionary->values.find(static_cast<CFStringRef>(key)->text);
    return found != dictionary->values.end() ? found->second : nullptr;
}

CFAbsoluteTime CFAbsoluteTimeGetCurrent(void) {
    std::lock_guard<std::mutex> guard(detail::lock());
    return timerNow();
}

CFRunLoopRef CFRunLoopGetCurrent(void) {
    // The loop is made on the thread's first call and registered, so that clock changes and settle
    // reach it. No lock is needed for the pointer itself, as it is thread-local.
    if (t_loop.loop == nullptr) {
        t_loop.loop = new CFStandInRunLoop;
        std::lock_guard<std::mutex> guard(detail::lock());
        loops().insert(t_loop.loop);
    }
    return t_loop.loop;
}

void CFRunLoopRun(void) {
    // A timeout merely starts another run; the loop ends when it is stopped or has neither sources
    // nor timers left.
    while (CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0e10, false) == kCFRunLoopRunTimedOut) {
    }
}

// The run's own time limit passes in real time, also while a test holds the clock of the
// timers, so that a run ends as it would.
SInt32 CFRunLoopRunInMode(CFRunLoopMode, CFTimeInterval seconds, Boolean returnAfterSourceHandled) {
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    const CFAbsoluteTime deadline = realNow() + seconds;
    std::unique_lock<std::mutex> guard(detail::lock());
    loop->running = true;
    // Clears an old request, so a stop made before this run began does not end it.
    loop->stopRequested = false;
    SInt32 result = kCFRunLoopRunTimedOut;
    for (;;) {
        if (loop->stopRequested) {
            result = kCFRunLoopRunStopped;
            break;
        }
        // Checked on each round, so removing the last source or timer from another thread, or from
        // a callback, ends the run as finished.
        if (loop->sources.empty() && loop->timers.empty()) {
            result = kCFRunLoopRunFinished;
            break;
        }
        // Queued work comes before the deadline check, so a run of 0 seconds still gives the work
        // already queued its turn.
        if (!loop->work.empty()) {
            // The reference the queue entry held passes to this local pointer and is given back
            // once the work has run.
            CFRunLoopSourceRef source = loop->work.front().source;
            std::function<void()> run = std::move(loop->work.front().run);
            loop->work.pop_front();
            // Decided under the lock, since another thread may invalidate or remove the source as
            // soon as it is let go.
            const bool due = source->valid && source->loop == loop;
            // The work may call back into these functions, which take the lock themselves.
            guard.unlock();
            if (due)
                run();
            // What the work holds is let go of without the lock.
            run = nullptr;
            CFRelease(source);
            guard.lock();
            // Only work from a source ends such a run early; a timer that fires does not.
            if (due && returnAfterSourceHandled) {
                result = kCFRunLoopRunHandledSource;
                break;
            }
            continue;
        }
        if (realNow() >= deadline) {
            result = kCFRunLoopRunTimedOut;
            break;
        }
        // One reading serves the whole round, so timers are compared with the same moment and the
        // wait below is measured from it.
        const CFAbsoluteTime now = timerNow();
        CFRunLoopTimerRef next = nullptr;
        for (CFRunLoopTimerRef timer : loop->timers) {
            // Picks the earliest valid timer. Just one fires per round, so stops and queued work
            // get their turn between two timers.
            if (timer->valid && (next == nullptr || timer->fireDate < next->fireDate))
                next = timer;
        }
        if (next != nullptr && next->fireDate <= now) {
            // Repeating: the next firing is the first one after now, unless the callback
            // moves it.
            if (next->interval > 0) {
                // Missed firings are merged into one. With fire date 10, interval 3 and now 17,
                // the date goes 13, 16, 19 and the callback runs once.
                while (next->fireDate <= now)
                    next->fireDate += next->interval;
            } else {
                next->valid = false;
            }
            // The callback may remove its own timer and release it; this reference keeps it alive
            // until the callback returns.
            CFRetain(next);
            guard.unlock();
            next->callout(next, next->info);
            CFRelease(next);
            guard.lock();
            continue;
        }
        // Nothing left to do at this time.
        loop->idleGeneration = timerClock().generation;
        // The loop still holds the lock here, so settle sees the new idle generation only once the
        // wait below has let the lock go.
        timerClock().idled.notify_all();
        // At most an hour at a time: a timer a hundred years away is still a timer. A held
        // clock moves only by advanceClock, which wakes the loop.
        double wait = std::min(deadline - realNow(), 3600.0);
        // While the clock is held, the distance to a fire date says nothing about real time, so
        // only the run's own limit and the hour bound the wait.
        if (next != nullptr && !timerClock().held)
            wait = std::min(wait, next->fireDate - now);
        // Waking early does no harm, as each round checks everything afresh. A negative wait, when
        // the deadline has just passed, becomes 0.
        loop->changed.wait_for(guard, std::chrono::duration<double>(std::max(wait, 0.0)));
    }
    loop->running = false;
    loop->stopRequested = false;
    timerClock().idled.notify_all();
    return result;
}

void CFRunLoopStop(CFRunLoopRef loop) {
    // Callable from another thread or from a callback on the loop. It takes effect at the loop's
    // next round, so a callback in progress finishes first.
    std::lock_guard<std::mutex> guard(detail::lock());
    if (loop->running) {
        loop->stopRequested = true;
        loop->changed.notify_all();
    }
}

void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFRunLoopMode) {
    std::lock_guard<std::mutex> guard(detail::lock());
    // Adding a source twice changes nothing, so the loop holds a single reference to it. A source
    // on another loop must be removed there first.
    if (!source->valid || source->loop == loop)
        return;
    if (source->loop == nullptr && loop->sources.insert(source).second) {
        CFRetain(source);
        source->loop = loop;
        loop->changed.notify_all();
    }
}

}  // extern "C"

namespace {

// Takes the source off its loop, with the work queued for it, which never runs now; the
// caller releases the reference the loop held, and what `dropped` holds, without the lock.
bool detach(CFRunLoopSourceRef source, std::deque<CFStandInRunLoop::Work>& dropped) {
    CFRunLoopRef loop = source->loop;
    if (loop == nullptr)
        return false;
    loop->sources.erase(source);
    source->loop = nullptr;
    for (auto item = loop->work.begin(); item != loop->work.end();) {
        if (item->source == source) {
            dropped.push_back(std::move(*item));
            item = loop->work.erase(item);
        } else {
            ++item;
        }
    }
    // Wakes the loop, which may have lost its last source and must then finish.
    loop->changed.notify_all();
    return true;
}

// Call it without the lock: dropping the function can free an event stream, whose destructor takes
// the lock. The function goes first, then the source it was queued for.
void release(std::deque<CFStandInRunLoop::Work>& dropped) {
    for (CFStandInRunLoop::Work& item : dropped) {
        item.run = nullptr;
        CFRelease(item.source);
    }
    dropped.clear();
}

// As detach, but timers have no queued work to drop. The caller holds the lock and, on true,
// releases the loop's reference after unlocking.
bool detachTimer(CFRunLoopTimerRef timer) {
    CFRunLoopRef loop = timer->loop;
    if (loop == nullptr)
        return false;
    loop->timers.erase(timer);
    timer->loop = nullptr;
    loop->changed.notify_all();
    return true;
}

}  // namespace

CFStandInRunLoop::~CFStandInRunLoop() {
    // Collects the references the loop held, so that they are released after the block below has
    // given up the lock.
    std::vector<CFTypeRef> held;
    std::deque<Work> left;
    {
        std::lock_guard<std::mutex> guard(detail::lock());
        loops().erase(this);
        timerClock().idled.notify_all();
        // Walks a copy, because detach erases from the very set being walked.
        for (CFRunLoopSourceRef source : std::set<CFRunLoopSourceRef>(sources)) {
            detach(source, left);
            held.push_back(source);
        }
        for (CFRunLoopTimerRef timer : std::set<CFRunLoopTimerRef>(timers)) {
            detachTimer(timer);
            held.push_back(timer);
        }
        for (Work& item : work)
            left.push_back(std::move(item));
        work.clear();
    }
    release(left);
    for (CFTypeRef object : held)
        CFRelease(object);
}

extern "C" {

void CFRunLoopRemoveSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFRunLoopMode) {
    bool removed = false;
    std::deque<CFStandInRunLoop::Work> dropped;
    {
        std::lock_guard<std::mutex> guard(detail::lock());
        // The test comes first, so a source on another loop keeps its place and its queued work.
        removed = source->loop == loop && detach(source, dropped);
    }
    release(dropped);
    if (removed)
        CFRelease(source);
}

void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source) {
    bool removed = false;
    std::deque<CFStandInRunLoop::Work> dropped;
    {
        std::lock_guard<std::mutex> guard(detail::lock());
        // Cleared even when the source is on no loop, so that it cannot be added later.
        source->valid = false;
        removed = detach(source, dropped);
    }
    release(dropped);
    if (removed)
        CFRelease(source);
}

// Returns a timer on no loop with one reference for the caller. From the context only `info` is
// kept, and it is passed to the callback as it is.
CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef, CFAbsoluteTime fireDate,
                                       CFTimeInterval interval, CFOptionFlags, CFIndex,
                                       CFRunLoopTimerCallBack callout,
                                       CFRunLoopTimerContext* context) {
    auto* timer = new CFStandInRunLoopTimer;
    timer->fireDate = fireDate;
    timer->interval = interval;
    timer->callout = callout;
    timer->info = context != nullptr ? context->info : nullptr;
    return timer;
}

void CFRunLoopAddTimer(CFRunLoopRef loop, CFRunLoopTimerRef timer, CFRunLoopMode) {
    std::lock_guard<std::mutex> guard(detail::lock());
    // A timer on a loop, or one that is no longer valid, is left alone, so the reference below is
    // taken once per stay on a loop.
    if (timer->valid && timer->loop == nullptr && loop->timers.insert(timer).second) {
        CFRetain(timer);
        timer->loop = loop;
        loop->changed.notify_all();
    }
}

void CFRunLoopRemoveTimer(CFRunLoopRef loop, CFRunLoopTimerRef timer, CFRunLoopMode) {
    bool removed = false;
    {
        std::lock_guard<std::mutex> guard(detail::lock());
        removed = timer->loop == loop && detachTimer(timer);
    }
    if (removed)
        CFRelease(timer);
}

// Called from the timer's own callback this date wins, since the loop has already set its next one
// by then. The loop is woken to work out its wait again.
void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer, CFAbsoluteTime fireDate) {
    std::lock_guard<std::mutex> guard(detail::lock());
    timer->fireDate = fireDate;
    if (timer->loop != nullptr)
        timer->loop->changed.notify_all();
}

}  // extern "C"

namespace macosxStandIn {

int liveTimers() {
    return s_liveTimers.load();
}

void holdClock() {
    std::lock_guard<std::mutex> guard(detail::lock());
    // Holding a held clock again keeps the time reached so far, including what advanceClock has
    // added.
    if (!timerClock().held)
        timerClock().heldAt = realNow();
    timerClock().held = true;
}

// Has a visible effect only while the clock is held. The lock is let go before settle, which takes
// it itself. Returns false if the loops did not idle in time.
bool advanceClock(double seconds) {
    {
        std::lock_guard<std::mutex> guard(detail::lock());
        timerClock().heldAt += seconds;
    }
    return settle();
}

// Not for use inside a loop's own callback: that loop cannot idle before the callback returns, so
// the call would wait out its timeout and give false.
bool settle(int timeoutMs) {
    std::unique_lock<std::mutex> guard(detail::lock());
    // Idling seen before this call does not count. If the generation goes from 4 to 5, a loop that
    // last idled at 4 must go round once more.
    const unsigned long generation = ++timerClock().generation;
    for (CFRunLoopRef loop : loops())
        loop->changed.notify_all();
    return timerClock().idled.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        for (CFRunLoopRef loop : loops()) {
            // A loop with neither sources nor timers has nothing to deliver and is not waited for.
            const bool busy = !loop->sources.empty() || !loop->timers.empty();
            if (busy && (!loop->running || loop->idleGeneration < generation))
                return false;
        }
        return true;
    });
}

namespace detail {

// The generation is left as it is, so the idle generations the loops have stored stay comparable
// with it.
void resetClock() {
    std::lock_guard<std::mutex> guard(lock());
    timerClock().held = false;
    // Loops waiting for a held clock wait for the real one again.
    for (CFRunLoopRef loop : loops())
        loop->changed.notify_all();
}

std::mutex& lock() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

CFStringRef makeString(const std::string& text) {
    return new CFStandInString(text);
}

std::string textOf(CFStringRef text) {
    // Null or an object of another type gives an empty text; the type is checked before the text
    // is read.
    return text != nullptr && CFGetTypeID(text) == kString ? text->text : std::string();
}

CFArrayRef makeStringArray(const std::vector<std::string>& texts) {
    auto* array = new CFStandInArray;
    for (const std::string& text : texts)
        array->values.push_back(makeString(text));
    return array;
}

std::vector<std::string> textsOf(CFArrayRef array) {
    std::vector<std::string> texts;
    if (array != nullptr) {
        for (CFTypeRef value : array->values)
            texts.push_back(textOf(static_cast<CFStringRef>(value)));
    }
    return texts;
}

CFDictionaryRef makeDictionary(const std::map<std::string, std::string>& values) {
    auto* dictionary = new CFStandInDictionary;
    // makeString's reference goes straight to the dictionary, whose destructor releases it.
    for (const auto& entry : values)
        dictionary->values[entry.first] = makeString(entry.second);
    return dictionary;
}

CFRunLoopSourceRef makeSource() {
    return new CFStandInRunLoopSource;
}

// Reads the source without locking, so the caller holds the lock, as post does.
bool isScheduled(CFRunLoopSourceRef source) {
    return source->valid && source->loop != nullptr;
}

// When it returns false, `work` is destroyed after the guard, as a parameter outlives the locals;
// what it holds is therefore released without the lock.
bool post(CFRunLoopSourceRef source, std::function<void()> work) {
    std::lock_guard<std::mutex> guard(lock());
    if (!isScheduled(source))
        return false;
    // The queue entry's own reference, which keeps the source alive until the work has run or been
    // dropped.
    CFRetain(source);
    source->loop->work.push_back({source, std::move(work)});
    source->loop->changed.notify_all();
    return true;
}

}  // namespace detail
}  // namespace macosxStandIn

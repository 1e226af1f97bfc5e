// The stand-in's FSEvents streams.
#include <CoreServices/CoreServices.h>

#include <algorithm>
#include <memory>

#include "StandIn.h"

using macosxStandIn::FsEvent;
using macosxStandIn::detail::Object;
namespace detail = macosxStandIn::detail;
namespace standIn = macosxStandIn;

// Imitates FSEvents with batches that a test supplies. deliverFsEvents numbers the events,
// remembers them and picks the started streams that cover them; handOver stores a batch in
// `pending` and posts work to the stream's source, and deliverNext then calls the callback on the
// run loop's thread. A stream must be scheduled before it can start, and a start from an earlier
// event id replays the remembered history first. The shared state and the streams' fields are
// guarded by detail::lock(), which is let go before callbacks, posts and releases.
struct FSEventStreamStandIn : Object {
    FSEventStreamStandIn();
    ~FSEventStreamStandIn() override;
    FSEventStreamCallback callback = nullptr;
    void* info = nullptr;
    std::vector<std::string> paths;
    FSEventStreamEventId sinceWhen = 0;
    CFTimeInterval latency = 0;
    FSEventStreamCreateFlags flags = 0;
    bool started = false;
    bool everStarted = false;
    CFRunLoopSourceRef source = detail::makeSource();
    // Batches handed over but not yet given to the callback; under the lock.
    std::deque<std::vector<FsEvent>> pending;
    FSEventStreamEventId latest = 0;
};

namespace {

constexpr size_t kHistorySize = 4096;

struct EventState {
    // The id for the next event that arrives with id 0. It only grows, so nextId - 1 is the newest
    // counted id.
    FSEventStreamEventId nextId = 1000;
    std::deque<FsEvent> history;            // the most recent kHistorySize events with counted ids
    // Plain pointers without references; a stream enters in its constructor and leaves in its
    // destructor, so one whose last reference has just gone can still be found here.
    std::vector<FSEventStreamRef> streams;  // alive, oldest first
    // Streams made since the last reset; destroying one does not lower it.
    int created = 0;
};

EventState& state() {
    static EventState* s = new EventState;
    return *s;
}

bool covers(const std::vector<std::string>& roots, const std::string& path) {
    for (const std::string& root : roots) {
        // The character after the root must be a slash: "/a" covers "/a" and "/a/b" but not "/ab".
        // "/" is tested apart, as it is followed by no second slash.
        if (path == root || root == "/" ||
            (path.compare(0, root.size(), root) == 0 && path.size() > root.size() &&
             path[root.size()] == '/'))
            return true;
    }
    return false;
}

// Gives the stream's next pending batch to its callback, on the calling thread.
void deliverNext(FSEventStreamRef stream) {
    std::vector<FsEvent> batch;
    {
        std::lock_guard<std::mutex> guard(detail::lock());
        // Posted work may find nothing here: FSEventStreamStop clears the batches and
        // FSEventStreamFlushSync may have delivered them already.
        if (!stream->started || stream->pending.empty())
            return;
        batch = std::move(stream->pending.front());
        stream->pending.pop_front();
        // Handed over as of now, also to a callback that asks while it runs.
        if (!batch.empty() && batch.back().id > stream->latest)
            stream->latest = batch.back().id;
    }
    std::vector<char*> paths;
    std::vector<FSEventStreamEventFlags> flags;
    std::vector<FSEventStreamEventId> ids;
    for (FsEvent& event : batch) {
        // The pointers lead into `batch`, so the callback must copy any path it wants to keep.
        paths.push_back(event.hasPath ? &event.path[0] : nullptr);
        flags.push_back(event.flags);
        ids.push_back(event.id);
    }
    // Runs without the lock, so the callback may stop, flush or query its own stream.
    stream->callback(stream, stream->info, batch.size(), paths.data(), flags.data(), ids.data());
}

// Hands a batch to the stream and has its run loop deliver it; the lock is not held.
void handOver(FSEventStreamRef stream, std::vector<FsEvent> batch) {
    {
        std::lock_guard<std::mutex> guard(detail::lock());
        // Stored before the work is posted, so the loop cannot run the work ahead of its batch. If
        // the source is on no loop, the batch waits here for a flush or is cleared by a stop.
        stream->pending.push_back(std::move(batch));
    }
    CFRetain(stream);
    // The queued work owns a reference to the stream, so a release by the client cannot free it
    // before its turn. A shared pointer is used because std::function needs something it can copy.
    std::shared_ptr<FSEventStreamStandIn> held(stream,
                                               [](FSEventStreamStandIn* s) { CFRelease(s); });
    detail::post(stream->source, [held] { deliverNext(held.get()); });
}

}  // namespace

FSEventStreamStandIn::FSEventStreamStandIn() : Object(detail::kEventStream) {
    // The stream is listed before its other fields are set; deliverFsEvents passes it over, as it
    // is not started yet.
    std::lock_guard<std::mutex> guard(detail::lock());
    state().streams.push_back(this);
    ++state().created;
}

FSEventStreamStandIn::~FSEventStreamStandIn() {
    {
        std::lock_guard<std::mutex> guard(detail::lock());
        auto& all = state().streams;
        all.erase(std::remove(all.begin(), all.end(), this), all.end());
    }
    // Outside the block, since releases are made without the lock.
    CFRelease(source);
}

extern "C" {

FSEventStreamRef FSEventStreamCreate(CFAllocatorRef, FSEventStreamCallback callback,
                                     FSEventStreamContext* context, CFArrayRef pathsToWatch,
                                     FSEventStreamEventId sinceWhen, CFTimeInterval latency,
                                     FSEventStreamCreateFlags flags) {
    // failureOf takes the lock itself, as does the constructor, so the lock is not taken until
    // both are done.
    if (callback == nullptr || CFArrayGetCount(pathsToWatch) == 0 ||
        detail::failureOf(standIn::Call::FSEventStreamCreate) != 0)
        return nullptr;
    auto* stream = new FSEventStreamStandIn;
    std::lock_guard<std::mutex> guard(detail::lock());
    stream->callback = callback;
    stream->info = context != nullptr ? context->info : nullptr;
    stream->paths = detail::textsOf(pathsToWatch);
    stream->sinceWhen = sinceWhen;
    stream->latency = latency;
    stream->flags = flags;
    // The point from which a restart replays. For "since now" it is the newest counted id: with
    // nextId 1000 it is 999.
    stream->latest = sinceWhen == kFSEventStreamEventIdSinceNow ? state().nextId - 1 : sinceWhen;
    return stream;
}

void FSEventStreamScheduleWithRunLoop(FSEventStreamRef stream, CFRunLoopRef loop,
                                      CFStringRef mode) {
    CFRunLoopAddSource(loop, stream->source, mode);
}

void FSEventStreamUnscheduleFromRunLoop(FSEventStreamRef stream, CFRunLoopRef loop,
                                        CFStringRef mode) {
    CFRunLoopRemoveSource(loop, stream->source, mode);
}

Boolean FSEventStreamStart(FSEventStreamRef stream) {
    if (detail::failureOf(standIn::Call::FSEventStreamStart) != 0)
        return false;
    std::vector<FsEvent> history;
    {
        std::lock_guard<std::mutex> guard(detail::lock());
        // Starting needs a valid source on a run loop; starting twice gives false and leaves the
        // stream running.
        if (!detail::isScheduled(stream->source) || stream->started)
            return false;
        stream->started = true;
        const bool first = !stream->everStarted;
        stream->everStarted = true;
        if (stream->sinceWhen == kFSEventStreamEventIdSinceNow)
            return true;
        // A first start replays from the id the client gave, a restart from the last id delivered,
        // so delivered events do not come twice.
        const FSEventStreamEventId after = first ? stream->sinceWhen : stream->latest;
        for (const FsEvent& event : state().history) {
            if (event.id > after && covers(stream->paths, event.path))
                history.push_back(event);
        }
        // The marker closes the replay and comes just once per stream, even when no event matched.
        // With sinceWhen 1000 and nextId 1003, events 1001 and 1002 may come first and the marker
        // carries 1002.
        if (first) {
            FsEvent done;
            done.flags = kFSEventStreamEventFlagHistoryDone;
            done.id = std::max(state().nextId - 1, stream->sinceWhen);
            history.push_back(done);
        }
    }
    // handOver takes the lock, hence the batch is gathered first and passed on here.
    if (!history.empty())
        handOver(stream, std::move(history));
    return true;
}

void FSEventStreamStop(FSEventStreamRef stream) {
    std::lock_guard<std::mutex> guard(detail::lock());
    stream->started = false;
    // Batches dropped here did not raise `latest`, so a restart of a stream created with an event
    // id finds their counted events again, as far as the history still has them.
    stream->pending.clear();
}

void FSEventStreamInvalidate(FSEventStreamRef stream) {
    // Takes the source off its loop for good and drops its queued work, and with it the stream
    // references that work held. The caller needs a reference of its own.
    CFRunLoopSourceInvalidate(stream->source);
}

void FSEventStreamRetain(FSEventStreamRef stream) {
    CFRetain(stream);
}

void FSEventStreamRelease(FSEventStreamRef stream) {
    CFRelease(stream);
}

// Delivers on the calling thread, one batch at a time, until none is pending, including batches
// that come in while it runs. The lock is let go between the check and the delivery.
void FSEventStreamFlushSync(FSEventStreamRef stream) {
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(detail::lock());
            if (!stream->started || stream->pending.empty())
                return;
        }
        deliverNext(stream);
    }
}

FSEventStreamEventId FSEventStreamFlushAsync(FSEventStreamRef stream) {
    // Waits for nothing and delivers nothing itself: pending batches already have work queued on
    // the run loop. The id is that of what was delivered so far.
    return FSEventStreamGetLatestEventId(stream);
}

FSEventStreamEventId FSEventStreamGetLatestEventId(ConstFSEventStreamRef stream) {
    std::lock_guard<std::mutex> guard(detail::lock());
    return stream->latest;
}

}  // extern "C"

namespace macosxStandIn {

uint64_t deliverFsEvents(const std::vector<FsEvent>& batch) {
    std::vector<std::pair<FSEventStreamRef, std::vector<FsEvent>>> handed;
    uint64_t last = 0;
    {
        std::lock_guard<std::mutex> guard(detail::lock());
        std::vector<FsEvent> events = batch;
        for (FsEvent& event : events) {
            // Events that bring an id of their own keep it and stay out of the history. Two events
            // with id 0 at nextId 1000 become 1000 and 1001, and the call returns 1001; an empty
            // batch returns 0.
            if (event.id == 0) {
                event.id = state().nextId++;
                state().history.push_back(event);
                if (state().history.size() > kHistorySize)
                    state().history.pop_front();
            }
            last = event.id;
        }
        for (FSEventStreamRef stream : state().streams) {
            if (!stream->started || !detail::isScheduled(stream->source))
                continue;
            std::vector<FsEvent> covered;
            for (const FsEvent& event : events) {
                if (covers(stream->paths, event.path))
                    covered.push_back(event);
            }
            // The list holds no references, so one is taken here to keep the stream alive until
            // handOver is done. A stream whose count has reached 0 is skipped.
            if (!covered.empty() && detail::retainIfAlive(stream)) {
                handed.emplace_back(stream, std::move(covered));
            }
        }
    }
    for (auto& entry : handed) {
        handOver(entry.first, std::move(entry.second));
        CFRelease(entry.first);
    }
    return last;
}

std::vector<StreamState> streams() {
    // Copies everything under the lock, so the result stays usable after the streams change or go.
    std::lock_guard<std::mutex> guard(detail::lock());
    std::vector<StreamState> out;
    for (FSEventStreamRef stream : state().streams) {
        StreamState s;
        s.paths = stream->paths;
        s.sinceWhen = stream->sinceWhen;
        s.latency = stream->latency;
        s.flags = stream->flags;
        s.started = stream->started;
        s.scheduled = detail::isScheduled(stream->source);
        out.push_back(s);
    }
    return out;
}

int streamsCreated() {
    std::lock_guard<std::mutex> guard(detail::lock());
    return state().created;
}

namespace detail {

void resetEvents() {
    std::lock_guard<std::mutex> guard(lock());
    // Ids go on counting and living streams stay listed: they take themselves off when destroyed.
    state().history.clear();
    state().created = 0;
}

}  // namespace detail
}  // namespace macosxStandIn

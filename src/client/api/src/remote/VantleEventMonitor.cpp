#include "remote/VantleEventMonitor.h"

#include <algorithm>
#include <chrono>
#include <climits>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

#include "CoException.h"
#include "CoMsgBuilder.h"
#include "CoThreadMgr.h"
#include "ScopeGuard.h"
#include "StringUtil.h"
#include "Vantle/VantleDictionary.h"
#include "Vantle/VantleStr.h"
#include "discovery/VantleLogThrottle.h"
#include "rcAttrStream.h"
#include "rcParam.h"
#include "remote/VantleBaseClientAPI.h"
#include "zkAssert.h"

namespace {

constexpr unsigned kPingTimeoutMs = 5000;

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// How often the watch looks at the server connections, and the pauses between two
// attempts to reach a server that went: doubling from the first to the longest. Each
// look costs no request; each attempt one connection.
constexpr Ms kLookEvery{1000};
constexpr Ms kFirstPause{1000};
constexpr Ms kLongestPause{30000};
std::atomic<long long> s_lookEveryMs{0};
std::atomic<long long> s_firstPauseMs{0};
std::atomic<long long> s_longestPauseMs{0};
std::atomic<unsigned long> s_watchRounds{0};

Clock::duration watchTime(const std::atomic<long long>& forTest, Ms fallback) {
    const long long ms = forTest.load();
    return ms > 0 ? Clock::duration(Ms(ms)) : Clock::duration(fallback);
}
// A backlog of events this large, once delivered, has its memory given back.
constexpr std::size_t kGiveBackBytes = 1 << 20;
constexpr const char* kNotConfigured = "Vantle client not correctly configured to receive events.";

const Vantle::rcParam::Info kStreamParam[] = {{&Vantle::rcParamString::getType(), "stream"},
                                              {nullptr, nullptr}};

bool traceEvents() {
    static const bool on = std::getenv("ZK_DEBUG_VANTLE_EVENTS") != nullptr;
    return on;
}

#define EVENT_TRACE(...)              \
    do {                              \
        if (traceEvents())            \
            CO_MSG_USER(__VA_ARGS__); \
    } while (false)

// The singleton, the port range of its next creation and every live connection by its
// ID (a new monitor serves them all; null while one is made or goes, its ID still taken).
struct ProcessState {
    std::mutex mutex;
    std::unique_ptr<VantleEventMonitor> instance;
    int lowPort = -1;
    int highPort = -1;
    std::map<int, VantleEventMonitor::Connection*> live;
    bool exitHookSet = false;
};

ProcessState& state() {
    static ProcessState* s = new ProcessState;  // outlives every static destructor
    return *s;
}

std::atomic<void (*)()> s_deliveryWaitHook{nullptr};

// A server told of an ID may call any connection of that ID; a number nobody can guess
// keeps other servers off the connections they were not told of. Unique among the live
// connections only, so that what the process keeps does not grow with every one made.
int reserveConnectionId() {
    std::random_device source;
    std::uniform_int_distribution<int> pick(1, INT_MAX);
    ProcessState& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    for (;;) {
        const int id = pick(source);
        if (s.live.emplace(id, nullptr).second)
            return id;
    }
}

void releaseConnectionId(int id) {
    ProcessState& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.live.erase(id);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// VantleEventMonitor::Connection

class VantleEventMonitor::Connection::ConnectCallback
    : public VantleClientConnection::ConnectCallback {
public:
    explicit ConnectCallback(Connection& connection) : _connection(connection) {}
    void connected() override { _connection.reconnect(); }

private:
    Connection& _connection;
};

// The calls of one event's handlers: the state mutex is released for them and taken
// again at the end, whatever a handler throws.
class VantleEventMonitor::Connection::HandlerCalls {
public:
    HandlerCalls(Connection& connection, std::unique_lock<std::mutex>& lock)
        : _connection(connection), _lock(lock) {
        _connection._callingHandlers = true;
        _connection._callingThread = std::this_thread::get_id();
        _lock.unlock();
    }
    ~HandlerCalls() {
        _lock.lock();
        _connection._callingHandlers = false;
        _connection._callingThread = std::thread::id();
        ++_connection._handlerRounds;
        _connection._changed.notify_all();
    }
    HandlerCalls(const HandlerCalls&) = delete;
    HandlerCalls& operator=(const HandlerCalls&) = delete;

private:
    Connection& _connection;
    std::unique_lock<std::mutex>& _lock;
};

VantleEventMonitor::Connection::Connection(VantleBaseClientAPI& api)
    : _id(reserveConnectionId()),
      _api(api.connection()),
      _backOff(watchTime(s_firstPauseMs, kFirstPause), watchTime(s_longestPauseMs, kLongestPause)),
      _disconnectsSeen(api.connection().disconnectCount()) {
    try {
        _connectCallback = std::make_unique<ConnectCallback>(*this);
        _api.addConnectCallback(_connectCallback.get());
    } catch (...) {
        releaseConnectionId(_id);
        throw;
    }
    ProcessState& s = state();
    const Vantle::CoMsg::Hold hold;
    std::unique_lock<std::mutex> guard(s.mutex);
    s.live[_id] = this;
    if (s.instance != nullptr) {
        s.instance->addConnection(this);
        return;
    }
    guard.unlock();
    getInstance(false);  // creation adds every live connection, this one included
}

VantleEventMonitor::Connection::~Connection() {
    // The watch's try under way ends, and one that has not begun its calls yet does not
    // begin them.
    stop();
    // No reconnection starts this connection's re-registration any more, and none runs.
    _api.removeConnectCallback(_connectCallback.get());
    {
        ProcessState& s = state();
        const Vantle::CoMsg::Hold hold;
        std::lock_guard<std::mutex> guard(s.mutex);
        s.live[_id] = nullptr;  // the ID stays taken until the server was told
        if (s.instance != nullptr)
            s.instance->removeConnection(this);
    }
    {
        // The monitor thread may still be delivering to this connection. Its handlers
        // may use anything but this connection's handle, so nothing else is held here.
        std::unique_lock<std::mutex> lock(_mutex);
        if (_monitorUses != 0) {
            if (void (*hook)() = s_deliveryWaitHook.load()) {
                lock.unlock();
                hook();
                lock.lock();
            }
        }
        // The watch's try on it was ended above: its thread lets go of it at once.
        _changed.wait(lock, [&] { return _monitorUses == 0 && _watchUses == 0; });
    }
    {
        const Registration registration(*this);
        const int port = listeningPort();
        if (port > 0 && _api.isConnected() &&
            !_api.unregisterEventsOn(static_cast<unsigned>(port), _id, VantleNodeId()))
            CO_MSG_DEBUG("%s", _api.lastError().c_str());
        // Nothing is registered again for a connection that goes.
        _reregisterWanted = false;
    }
    // What the monitor thread had no time to hand over goes to the handlers here.
    deliverQueued();
    releaseConnectionId(_id);
}

void VantleEventMonitor::Connection::monitorUseBegins(bool watch) {
    std::lock_guard<std::mutex> lock(_mutex);
    ++(watch ? _watchUses : _monitorUses);
}

void VantleEventMonitor::Connection::monitorUseEnds(bool watch) {
    std::lock_guard<std::mutex> lock(_mutex);
    --(watch ? _watchUses : _monitorUses);
    _changed.notify_all();
}

std::size_t VantleEventMonitor::Connection::queuedBytes(const VantleNodeEvent& event) {
    return std::strlen(event.getNodeId().id()) + event.getType().length() +
           std::strlen(event.getDetails().getStream());
}

void VantleEventMonitor::Connection::notify(const VantleNodeEvent& event) {
    EVENT_TRACE("Received node event %s/%s [%s].", event.getNodeId().id(), event.getType().c_str(),
                event.getDetails().getStream());
    const std::size_t bytes = queuedBytes(event);
    bool deliverable = false;
    bool firstDrop = false;
    std::size_t events = 0;
    std::size_t held = 0;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_queuedEvents >= kMaxQueuedEvents || bytes > kMaxQueuedBytes - _queuedBytes) {
            firstDrop = _dropped++ == 0;
            events = _queuedEvents;
            held = _queuedBytes;
        } else {
            const char* node = event.getNodeId().id();
            deliverable = _pendingNodes.find(node) == _pendingNodes.end();
            std::list<VantleNodeEvent>& into = deliverable ? _queue : _waiting[node];
            into.push_back(event);
            ++_queuedEvents;
            _queuedBytes += bytes;
            _peakBytes = std::max(_peakBytes, _queuedBytes);
        }
    }
    if (firstDrop) {
        // The node ID is the server's text: shown escaped and cut short.
        const char* const node = event.getNodeId().id();
        CO_MSG_WARN("Dropping node events from '%s' on: %zu events (%zu bytes) wait already",
                    VantleLogThrottle::escape(node, std::strlen(node), 128).c_str(), events, held);
    }
    if (deliverable)
        deliverQueued();
}

void VantleEventMonitor::Connection::queuesEmptied(std::unique_lock<std::mutex>& lock) {
    if (_queuedEvents != 0 || (_dropped == 0 && _peakBytes < kGiveBackBytes))
        return;
    const unsigned long dropped = _dropped;
    const bool large = _peakBytes >= kGiveBackBytes;
    _dropped = 0;
    _peakBytes = 0;
    lock.unlock();
    if (dropped != 0)
        CO_MSG_WARN("%lu node events were dropped: they came faster than they could be delivered",
                    dropped);
#ifdef __GLIBC__
    // The events were copied on the monitor thread and freed here: without a trim, the
    // allocator keeps what one server's flood made grow.
    if (large)
        malloc_trim(0);
#endif
    lock.lock();
}

std::vector<VantleNodeEvent::Handler*> VantleEventMonitor::Connection::handlersOf(
    const std::string& node) const {
    std::vector<VantleNodeEvent::Handler*> handlers;
    for (const auto& [subject, list] : _subscriptions)
        if (node == subject.nodeId.id())
            handlers.insert(handlers.end(), list.begin(), list.end());
    return handlers;
}

void VantleEventMonitor::Connection::deliverQueued() {
    std::unique_lock<std::mutex> lock(_mutex);
    // The thread calling handlers now takes every event queued meanwhile, in order.
    if (_callingHandlers)
        return;
    while (!_queue.empty()) {
        std::list<VantleNodeEvent> taken;
        taken.splice(taken.end(), _queue, _queue.begin());
        const VantleNodeEvent& event = taken.front();
        --_queuedEvents;
        _queuedBytes -= queuedBytes(event);
        // Events without a matching subject are dropped.
        const std::vector<VantleNodeEvent::Handler*> handlers = handlersOf(event.getNodeId().id());
        HandlerCalls calls(*this, lock);
        for (VantleNodeEvent::Handler* handler : handlers) {
            EVENT_TRACE("Notifying event handler %p of event %s/%s [%s].",
                        static_cast<void*>(handler), event.getNodeId().id(),
                        event.getType().c_str(), event.getDetails().getStream());
            handler->notify(event);
        }
    }
    queuesEmptied(lock);
}

void VantleEventMonitor::Connection::registrationDone(
    std::multiset<std::string>::iterator pending) {
    bool waiting = false;
    {
        std::unique_lock<std::mutex> lock(_mutex);
        const std::string node = *pending;
        _pendingNodes.erase(pending);
        const auto found = _waiting.find(node);
        if (found != _waiting.end() && _pendingNodes.count(node) == 0) {
            waiting = !found->second.empty();
            _queue.splice(_queue.end(), found->second);
            _waiting.erase(found);
        }
        if (!waiting)
            queuesEmptied(lock);
    }
    if (!waiting)
        return;
    ProcessState& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (s.instance != nullptr)
        s.instance->wantDelivery(_id);
}

bool VantleEventMonitor::Connection::registerEventHandler(const VantleNodeId& node,
                                                          VantleNodeEvent::Handler* handler,
                                                          const char* format, const char* metadata,
                                                          std::string* reason) {
    EVENT_TRACE("Registering event handler %p for '%s'", static_cast<void*>(handler), node.id());
    // A stop of the server handle ends every call of it, a re-registration that the
    // registration lock left to this thread included.
    const VantleClientConnection::Operation operation(_api.connection());
    const Registration registration(*this);
    // Why a registration failed is the caller's to tell, through the handle's last error:
    // kept here, not posted, so that a program tells it once. A contract violation is
    // posted too.
    const auto fail = [&](const std::string& text) {
        static_cast<void>(keepString(text.c_str()));
        if (reason != nullptr)
            *reason = text;
        return false;
    };
    if (handler == nullptr) {
        postError("Invalid handler pointer");
        fail("Invalid handler pointer");
        ZK_TSY_ASSERT(handler);
        return false;
    }
    if (!_api.ping(kPingTimeoutMs))
        return fail(_api.lastError());
    const int port = listeningPort();
    // A registration the server cannot call back would only look like success.
    if (port <= 0)
        return fail(kNotConfigured);
    const VantleEventSubject subject{node, format == nullptr ? "" : format,
                                     metadata == nullptr ? "" : metadata};
    std::multiset<std::string>::iterator pending;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const auto found = _subscriptions.find(subject);
        if (found != _subscriptions.end()) {
            found->second.push_back(handler);
            return true;
        }
        // The server may send events as soon as it accepted; they wait for the subject.
        pending = _pendingNodes.insert(node.id());
    }
    struct Done {
        Connection& connection;
        std::multiset<std::string>::iterator pending;
        ~Done() { connection.registrationDone(pending); }
    } done{*this, pending};
    if (!_api.registerEventsOn(static_cast<unsigned>(port), _id, subject))
        return fail(_api.lastError());
    learnPeers();
    std::lock_guard<std::mutex> lock(_mutex);
    _subscriptions[subject].push_back(handler);
    return true;
}

bool VantleEventMonitor::Connection::unregisterEventHandler(const VantleNodeId& node,
                                                            VantleNodeEvent::Handler* handler,
                                                            std::string* reason) {
    DeliveryInProgress delivery;
    const bool ok = removeEventHandler(node, handler, reason, delivery);
    waitForDelivery(delivery);
    return ok;
}

bool VantleEventMonitor::Connection::removeEventHandler(const VantleNodeId& node,
                                                        VantleNodeEvent::Handler* handler,
                                                        std::string* reason,
                                                        DeliveryInProgress& delivery) {
    EVENT_TRACE("Unregistering event handler %p for '%s'.", static_cast<void*>(handler), node.id());
    // The watch's try holds the registration lock across its calls, which a late server
    // may answer only after a long while.
    stop();
    if (handler == nullptr) {
        postError("Invalid handler pointer");
        if (reason != nullptr)
            *reason = "Invalid handler pointer";
        ZK_TSY_ASSERT(handler);
        return false;
    }
    bool ok = true;
    {
        const VantleClientConnection::Operation operation(_api.connection());
        const Registration registration(*this);
        _api.ping(kPingTimeoutMs);
        const std::string nodeText = node.id();
        // Every subject of the node loses the handler: a removed handler is never called.
        std::vector<VantleEventSubject> emptied;
        bool nodeInUse = false;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            for (auto& [subject, handlers] : _subscriptions) {
                if (nodeText != subject.nodeId.id())
                    continue;
                handlers.remove(handler);
                if (handlers.empty())
                    emptied.push_back(subject);
                else
                    nodeInUse = true;
            }
        }
        // "UnregisterEvents" names the node alone and would cancel the subjects of the
        // node still in use: it goes out only with the node's last subject.
        const int port = listeningPort();
        if (!emptied.empty() && !nodeInUse && port > 0 && _api.isConnected() &&
            !_api.unregisterEventsOn(static_cast<unsigned>(port), _id, node)) {
            postError("%s", _api.lastError().c_str());
            if (reason != nullptr)
                *reason = _api.lastError();
            ok = false;  // the server still reports them: the emptied subjects stay
        }
        if (ok) {
            std::lock_guard<std::mutex> lock(_mutex);
            for (const VantleEventSubject& subject : emptied) {
                const auto found = _subscriptions.find(subject);
                if (found != _subscriptions.end() && found->second.empty())
                    _subscriptions.erase(found);
            }
        }
    }
    // A delivery in progress may have taken the handler before it was removed: the one
    // running now is waited for (waitForDelivery), unless it runs on this very thread.
    std::lock_guard<std::mutex> lock(_mutex);
    delivery._wait = _callingHandlers && _callingThread != std::this_thread::get_id();
    delivery._round = _handlerRounds;
    return ok;
}

void VantleEventMonitor::Connection::waitForDelivery(const DeliveryInProgress& delivery) {
    if (!delivery._wait)
        return;
    // No lock of the library is held here: a handler may reconnect the server's
    // connection through another handle, or query its own.
    std::unique_lock<std::mutex> lock(_mutex);
    _changed.wait(lock, [&] { return !_callingHandlers || _handlerRounds != delivery._round; });
}

bool VantleEventMonitor::Connection::reregisterAll(int port, std::size_t& subjects,
                                                   std::size_t& refused, std::string& why) {
    std::vector<VantleEventSubject> list;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        for (const auto& entry : _subscriptions)
            list.push_back(entry.first);
    }
    subjects = list.size();
    refused = 0;
    for (const VantleEventSubject& subject : list) {
        if (!_api.isConnected()) {
            why = "its connection was closed";
            return false;
        }
        if (_api.registerEventsOn(static_cast<unsigned>(port), _id, subject))
            continue;
        // An answer, and the connection stays: the server refused the subject. A time-out,
        // a stop or a loss takes the connection with it, and refuses nothing.
        if (!_api.isConnected()) {
            why = _api.lastError();
            return false;
        }
        postError("%s", _api.lastError().c_str());
        ++_reregistrationFailures;
        ++refused;
    }
    return true;
}

bool VantleEventMonitor::Connection::reconnect() {
    // A reconnecting thread never waits for the registration lock while it runs the
    // connection's callbacks: the thread registering now re-registers everything before
    // it lets go.
    if (!_registrationMutex.try_lock()) {
        _reregisterWanted = true;
        return true;
    }
    const Registration registration(*this, std::adopt_lock);
    return reregisterWhenDue();
}

bool VantleEventMonitor::Connection::reregisterWhenDue() {
    const int port = listeningPort();
    if (port <= 0)
        return true;
    const unsigned long disconnects = _api.connection().disconnectCount();
    const unsigned long connection = _api.connection().connectionsMade();
    const Clock::time_point now = Clock::now();
    bool lostNow = false;
    bool lost = false;
    bool due = false;
    bool sooner = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // The callbacks run again for a connection that a try has made every registration
        // on already (it was made during that try's calls, which registered there).
        if (!_lost && connection == _registeredOn && port == _registeredPort &&
            disconnects == _disconnectsSeen)
            return true;
        // A connection made anew carries none of the registrations of the one before: a
        // loss the watch had not seen yet, unless the owner closed that one, which no
        // failing server did, and which is registered again at once.
        const bool ownerClosed = disconnects != _disconnectsSeen;
        if (!_subscriptions.empty() && !ownerClosed)
            lostNow = markLostLocked(now);
        // The server answered this connection's making: news that it is back.
        if (_lost)
            sooner = newsLocked(now);
        due = _subscriptions.empty() || ownerClosed || takeTryLocked(now);
        if (due)
            _disconnectsSeen = disconnects;
        lost = _lost;
    }
    if (lostNow)
        tellLost("its connection was made anew");
    // Held back by the pause: the watch tries once it is over.
    if (!due) {
        if (sooner)
            wakeWatch();
        return true;
    }
    return reregister(port, lost);
}

bool VantleEventMonitor::Connection::reregister(int port, bool lost) {
    const unsigned long stops = _stops.load();
    const unsigned long connection = _api.connection().connectionsMade();
    std::size_t subjects = 0;
    std::size_t refused = 0;
    std::string why;
    VantleDaemonInfo info;
    if (_api.getDaemonInfo(info) && !info.hasSessions() &&
        !_api.unregisterEventsOn(static_cast<unsigned>(port), _id, VantleNodeId()) &&
        !_api.isConnected())
        why = _api.lastError();
    bool complete = false;
    if (why.empty() && _api.isConnected()) {
        learnPeers();
        complete = reregisterAll(port, subjects, refused, why);
    } else if (why.empty()) {
        why = "its connection was closed";
    }
    // Made anew on the way, the connection carries none of what was registered before.
    if (complete && _api.connection().connectionsMade() != connection) {
        complete = false;
        why = "its connection was made anew on the way";
    }
    if (!complete) {
        if (_stops.load() != stops) {
            // Whoever stopped it knows why.
            static_cast<void>(keepError("%s", why.c_str()));
        } else if (lost) {
            tellCutShort(why);
        } else {
            CoLastErrLogger::routeString(keepError("%s", why.c_str()));
        }
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_reregistrations;
        _lost = false;
        _backOff.held(Clock::now());
        _registeredOn = connection;
        _registeredPort = port;
    }
    if (lost && refused == 0)
        CO_MSG_WARN("Registered the events of server %s again.", serverText().c_str());
    else if (lost)
        CO_MSG_WARN("Registered the events of server %s again, but it refused %zu of %zu subjects.",
                    serverText().c_str(), refused, subjects);
    return refused == 0;
}

bool VantleEventMonitor::Connection::markLostLocked(Clock::time_point now) {
    if (_lost)
        return false;
    _lost = true;
    _backOff.lost(now);
    return true;
}

bool VantleEventMonitor::Connection::takeTryLocked(Clock::time_point now) {
    if (_tryThread != std::thread::id()) {
        // The watch's try in progress is the one of this pause: on its thread (its own
        // reconnection) it is made once, elsewhere it is left to it.
        if (_tryThread != std::this_thread::get_id() || _tryTaken)
            return false;
        _tryTaken = true;
        return true;
    }
    if (!_backOff.isDue(now))
        return false;
    triedLocked(now);
    return true;
}

void VantleEventMonitor::Connection::triedLocked(Clock::time_point now) {
    _backOff.tried(now);
    _unansweredAtTry = _api.connection().passesUnanswered();
}

bool VantleEventMonitor::Connection::newsLocked(Clock::time_point now) {
    // A call of the program's that found the server nowhere since the last try.
    if (_api.connection().passesUnanswered() != _unansweredAtTry)
        _backOff.away();
    return _backOff.news(now, watchTime(s_lookEveryMs, kLookEvery));
}

std::string VantleEventMonitor::Connection::serverText() const {
    const VantleDaemonInfo info = _api.connection().getCachedDaemonInfo();
    const std::string id = _api.getServerId().getId();
    const char* name = info.getDisplayName();
    if (name[0] == '\0')
        return "'" + id + "'";
    // The server's own name: shown escaped and cut short.
    return "'" + VantleLogThrottle::escape(name, std::strlen(name), 128) + "' (" + id + ")";
}

void VantleEventMonitor::Connection::tellCutShort(const std::string& why) const {
    Clock::duration pause{};
    {
        std::lock_guard<std::mutex> lock(_mutex);
        pause = _backOff.pause();
    }
    const long long ms = std::chrono::duration_cast<Ms>(pause).count();
    const std::string after = ms >= 1000 && ms % 1000 == 0 ? std::to_string(ms / 1000) + " s"
                                                           : std::to_string(ms) + " ms";
    // Kept as the last error too, told once: as a warning that says what follows.
    static_cast<void>(keepError("%s", why.c_str()));
    CO_MSG_WARN("Could not register the events of server %s again: %s. Trying again in %s.",
                serverText().c_str(), why.c_str(), after.c_str());
}

void VantleEventMonitor::Connection::tellLost(const char* why) const {
    const long long seconds =
        std::chrono::duration_cast<std::chrono::seconds>(watchTime(s_longestPauseMs, kLongestPause))
            .count();
    CO_MSG_WARN(
        "Lost the event registrations of server %s: %s. Registering them again as soon as it "
        "answers, trying at least every %lld s.",
        serverText().c_str(), why, std::max(seconds, 1LL));
}

bool VantleEventMonitor::Connection::watch(Clock::time_point now, Clock::time_point& due,
                                           unsigned long& stops) {
    due = Clock::time_point::max();
    unsigned long made = 0;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        made = _reregistrations;
    }
    // Neither asks the server anything: a look at the socket, and a count.
    const bool up = _api.isConnected();
    const unsigned long disconnects = _api.connection().disconnectCount();
    bool lostNow = false;
    bool begins = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_subscriptions.empty()) {
            _lost = false;  // nothing left to carry
            return false;
        }
        if (!_lost) {
            // Up, or registered again meanwhile on the connection as it is now; or closed by
            // its owner since the registrations were made, whose next call connects, and
            // registers, again.
            if (up || _reregistrations != made || disconnects != _disconnectsSeen)
                return false;
            lostNow = markLostLocked(now);
        }
        begins = _backOff.isDue(now);
        if (begins) {
            triedLocked(now);
            _tryTaken = false;
            stops = _stops.load();
        }
        due = _backOff.next();
    }
    if (lostNow)
        tellLost("its connection was closed");
    return begins;
}

bool VantleEventMonitor::Connection::tryUses(VantleClientConnection* probe,
                                             VantleClientConnection::OperationStop* own,
                                             unsigned long stops) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (probe == nullptr && own == nullptr) {
        _probe = nullptr;
        _tryStop = nullptr;
        return true;
    }
    // Every stop counts itself before it looks here.
    if (_stops.load() != stops)
        return false;
    _tryThread = std::this_thread::get_id();
    _probe = probe;
    _tryStop = own;
    return true;
}

void VantleEventMonitor::Connection::serverAway() {
    std::lock_guard<std::mutex> lock(_mutex);
    _backOff.away();
}

bool VantleEventMonitor::Connection::restore(unsigned long stops) {
    // Begun before the stop can see it: a stop that comes after it ends every call below,
    // this thread's alone, wherever they wait (the registration lock's wait, for one, is
    // the time of another thread's call).
    VantleClientConnection::OperationStop own;
    const VantleClientConnection::Operation operation(_api.connection(), &own);
    if (!tryUses(nullptr, &own, stops))
        return false;
    const Vantle::ScopeGuard over([this] { tryUses(nullptr, nullptr, 0); });
    const Registration registration(*this);
    if (_stops.load() != stops)
        return false;
    // A connection that is gone is made anew by this call, and the connect callback
    // registers again on this thread, which holds the lock.
    if (!_api.ping(0))
        return false;
    bool lost = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        lost = _lost && !_tryTaken;
        _tryTaken = true;
    }
    // Made anew by another call meanwhile, whose callback left it to this thread.
    const int port = listeningPort();
    return !lost || port <= 0 || reregister(port, true);
}

bool VantleEventMonitor::Connection::heardOf(const VantleDaemonInfo& info) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_lost)
            return false;
    }
    // Told in discovery's thread: the name service is not asked.
    if (!_api.connection().isDescribedBy(info))
        return false;
    std::lock_guard<std::mutex> lock(_mutex);
    // A server that keeps announcing itself while it fails is asked at the pauses' pace.
    return _lost && newsLocked(Clock::now());
}

void VantleEventMonitor::Connection::attemptEnded() {
    std::lock_guard<std::mutex> lock(_mutex);
    _tryThread = std::thread::id();
    _tryTaken = false;
    if (_subscriptions.empty())
        _lost = false;
}

void VantleEventMonitor::Connection::stop() {
    // Counted first: a try that registers what it uses after this sees it.
    ++_stops;
    // What closing the probe or ending a wait tells waits until the mutex is released.
    const Vantle::CoMsg::Hold hold;
    std::lock_guard<std::mutex> lock(_mutex);
    if (_probe != nullptr)
        _probe->close(nullptr);
    if (_tryStop != nullptr)
        _api.connection().stop(*_tryStop, nullptr);
}

void VantleEventMonitor::Connection::learnPeers() {
    std::set<std::string> peers;
    peers.insert(normalisedAddress(_api.getServerId().getIPAddr()));
    VantleDaemonInfo info;
    if (_api.getDaemonInfo(info)) {
        for (unsigned i = 0; i < VantleDaemonInfo::kMaxIPs; ++i) {
            const char* address = info.getMetadataIP(i);
            if (address == nullptr || *address == '\0')
                break;
            peers.insert(normalisedAddress(address));
        }
    }
    peers.erase(std::string());
    std::lock_guard<std::mutex> lock(_mutex);
    _peers.insert(peers.begin(), peers.end());
}

bool VantleEventMonitor::Connection::servesPeer(const std::string& address) const {
    const std::string normalised = normalisedAddress(address);
    std::lock_guard<std::mutex> lock(_mutex);
    return _peers.count(normalised) != 0;
}

// ---------------------------------------------------------------------------------------
// VantleEventMonitor

// The connection of an ID that the monitor serves (and, given a peer, that serves that
// peer), kept from destruction until the end of the scope.
class VantleEventMonitor::MonitorUse {
public:
    MonitorUse(VantleEventMonitor& monitor, int id, const std::string* peer, bool watch = false)
        : _watch(watch) {
        std::lock_guard<std::mutex> guard(monitor._mutex);
        const auto found = monitor._connections.find(id);
        if (found == monitor._connections.end() ||
            (peer != nullptr && !found->second->servesPeer(*peer)))
            return;
        _connection = found->second;
        _connection->monitorUseBegins(_watch);
    }
    ~MonitorUse() {
        if (_connection != nullptr)
            _connection->monitorUseEnds(_watch);
    }
    MonitorUse(const MonitorUse&) = delete;
    MonitorUse& operator=(const MonitorUse&) = delete;

    Connection* get() const { return _connection; }

private:
    const bool _watch;
    Connection* _connection = nullptr;
};

VantleEventMonitor::VantleEventMonitor(int lowPort, int highPort)
    : rcServerContext(lowPort, highPort) {
    if (!hasListeningSocket()) {
        CO_MSG_WARN("%s", kNotConfigured);
        return;
    }
    registerMethod(Vantle::rcMethod(*this, "NodeEvent", &receiveNodeEvent,
                                    Vantle::rcParamString::getType(), kStreamParam));
    _thread.reset(Vantle::CoThreadMgr::createThread(
        "VL Event Mtr", "VL Event Mtr", Vantle::CoThread::UNMANAGED_THREAD, &threadCB, this));
    _watchThread.reset(Vantle::CoThreadMgr::createThread(
        "VL Event Watch", "VL Event Watch", Vantle::CoThread::UNMANAGED_THREAD, &watchCB, this));
    _news = std::make_unique<DiscoveryNews>(*this);
    VantleMulticastClient::addObserver(_news.get());
}

VantleEventMonitor::~VantleEventMonitor() {
    // Returns once no call of it runs.
    if (_news != nullptr)
        VantleMulticastClient::removeObserver(_news.get());
    {
        // The tries under way end at once: their threads, which the watch joins before it
        // returns, tell nothing of them.
        const Vantle::CoMsg::Hold hold;
        std::lock_guard<std::mutex> guard(_mutex);
        _stop = true;
        for (const auto& [id, connection] : _connections) {
            if (_tries.count(id) != 0)
                connection->stop();
        }
    }
    _watchWake.notify_all();
    if (_watchThread != nullptr) {
        _watchThread->wait();
        _watchThread.reset();
    }
    if (_thread != nullptr) {
        cancel();
        _thread->wait();
        _thread.reset();
    }
}

VantleEventMonitor* VantleEventMonitor::getInstance(bool destroy) {
    ProcessState& s = state();
    // What a creation or a destruction tells is told once the mutex is released.
    const Vantle::CoMsg::Hold hold;
    std::unique_lock<std::mutex> guard(s.mutex);
    if (destroy) {
        std::unique_ptr<VantleEventMonitor> old = std::move(s.instance);
        guard.unlock();
        return nullptr;  // `old` goes here, its thread joined without the mutex
    }
    if (s.instance == nullptr) {
        s.instance.reset(new VantleEventMonitor(s.lowPort, s.highPort));
        // The live connections of a stopped monitor are served again.
        for (const auto& [id, connection] : s.live)
            if (connection != nullptr)
                s.instance->addConnection(connection);
        if (!s.exitHookSet) {
            s.exitHookSet = true;
            std::atexit([] { stop(); });
        }
    }
    return s.instance.get();
}

void VantleEventMonitor::setPortRange(int lowPort, int highPort) {
    ProcessState& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.lowPort = lowPort;
    s.highPort = highPort;
}

void VantleEventMonitor::stop() {
    getInstance(true);
}

int VantleEventMonitor::listeningPort() {
    getInstance(false);
    ProcessState& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.instance != nullptr && s.instance->hasListeningSocket() ? s.instance->getPort() : -1;
}

size_t VantleEventMonitor::connectionIdsHeld() {
    ProcessState& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.live.size();
}

void VantleEventMonitor::wakeWatch() {
    ProcessState& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (s.instance == nullptr || !s.instance->hasListeningSocket())
        return;
    {
        std::lock_guard<std::mutex> watchGuard(s.instance->_mutex);
        s.instance->_watchWanted = true;
    }
    s.instance->_watchWake.notify_all();
}

void VantleEventMonitor::setDeliveryWaitHookForTest(void (*hook)()) {
    s_deliveryWaitHook.store(hook);
}

unsigned long VantleEventMonitor::watchRounds() {
    return s_watchRounds.load();
}

void VantleEventMonitor::setWatchTimesForTest(std::chrono::milliseconds look,
                                              std::chrono::milliseconds firstPause,
                                              std::chrono::milliseconds longestPause) {
    s_lookEveryMs = look.count();
    s_firstPauseMs = firstPause.count();
    s_longestPauseMs = longestPause.count();
}

void VantleEventMonitor::addConnection(Connection* connection) {
    if (!hasListeningSocket())
        return;
    {
        const Vantle::CoMsg::Hold hold;
        std::lock_guard<std::mutex> guard(_mutex);
        _connections[connection->getId()] = connection;
        // The object is a tag: the call finds its connection in the map, under the mutex.
        if (!registerObject(connection->getId(),
                            reinterpret_cast<void*>(static_cast<intptr_t>(connection->getId()))))
            CO_MSG_WARN("Could not register connection '%d'", connection->getId());
        _watchWanted = true;
    }
    _watchWake.notify_all();
}

void VantleEventMonitor::removeConnection(Connection* connection) {
    if (!hasListeningSocket())
        return;
    const Vantle::CoMsg::Hold hold;
    std::lock_guard<std::mutex> guard(_mutex);
    _wanted.erase(connection->getId());
    if (_connections.erase(connection->getId()) == 0)
        return;
    if (!unregisterObject(connection->getId()))
        CO_MSG_WARN("Could not unregister connection '%d'", connection->getId());
}

void VantleEventMonitor::wantDelivery(int id) {
    if (!hasListeningSocket())
        return;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        _wanted.insert(id);
    }
    cancel();
}

void VantleEventMonitor::deliverWanted() {
    std::set<int> wanted;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        wanted.swap(_wanted);
    }
    // One connection at a time: a handler may destroy another connection of the list.
    for (const int id : wanted) {
        MonitorUse use(*this, id, nullptr);
        if (use.get() != nullptr)
            use.get()->deliverQueued();
    }
}

void VantleEventMonitor::threadCB(void* monitor) {
    static_cast<VantleEventMonitor*>(monitor)->threadCB();
}

void VantleEventMonitor::threadCB() {
    while (!_stop) {
        callIOHandlers(nullptr);
        deliverWanted();
    }
}

void VantleEventMonitor::DiscoveryNews::notify(Event event, const VantleDaemonInfo& info) {
    if (event == REMOVED)
        return;
    // The discovery thread's: only the times of the next attempts change, and the watch
    // is woken. The servers are compared without the monitor's mutex, which the monitor
    // thread needs for every call.
    std::vector<int> ids;
    {
        std::lock_guard<std::mutex> guard(_monitor._mutex);
        for (const auto& entry : _monitor._connections)
            ids.push_back(entry.first);
    }
    bool wanted = false;
    for (const int id : ids) {
        const MonitorUse use(_monitor, id, nullptr, true);
        if (use.get() != nullptr && use.get()->heardOf(info))
            wanted = true;
    }
    if (!wanted)
        return;
    {
        std::lock_guard<std::mutex> guard(_monitor._mutex);
        _monitor._watchWanted = true;
    }
    _monitor._watchWake.notify_all();
}

void VantleEventMonitor::watchCB(void* monitor) {
    static_cast<VantleEventMonitor*>(monitor)->watch();
}

bool VantleEventMonitor::serves(int id) {
    std::lock_guard<std::mutex> guard(_mutex);
    return !_stop && _connections.count(id) != 0;
}

bool VantleEventMonitor::probe(Connection& connection, unsigned long stops) {
    const int id = connection.getId();
    // Not the server handle's connection: nobody else's call is ended with it.
    // Its host as the connection's look-up gave it: a name not looked up yet is asked by
    // the probe's connect, which the probe's stop ends.
    VantleClientConnection probe(connection._api.getServerId(),
                                 connection._api.connection().getNamedHost());
    if (!serves(id) || !connection.tryUses(&probe, nullptr, stops))
        return false;
    const Vantle::ScopeGuard over([&connection] { connection.tryUses(nullptr, nullptr, 0); });
    bool answered = false;
    try {
        std::string reply;
        const unsigned callTimeoutMs =
            std::min(kPingTimeoutMs,
                     static_cast<unsigned>(VantleClientConnection::getDefaultCallTimeoutMs()));
        // One pass: the pauses between two attempts are the watch's own.
        probe.callMethod(
            "Ping", "", true, reply, callTimeoutMs,
            static_cast<unsigned>(VantleClientConnection::getDefaultConnectionTimeoutMs()), 0);
        answered = true;
    } catch (const Vantle::CoException&) {
        // The connection has said why.
    } catch (const std::exception& e) {
        CO_MSG_DEBUG("%s", e.what());
    }
    // Found nowhere, not one that took the connection and failed the call: news of it is
    // then news of a server back.
    if (!answered && probe.passesUnanswered() != 0)
        connection.serverAway();
    return answered;
}

// One connection's try: the thread that makes it, and whether it is over.
struct VantleEventMonitor::Try {
    const int id;
    const unsigned long stops;
    std::thread thread;
    bool over = false;  // the monitor's mutex guards it
};

void VantleEventMonitor::makeTry(Connection& connection, unsigned long stops) {
    // The server is asked on a connection of the try's own first, which the connection's
    // stop ends; only a server that answered is called on the server connection.
    if (probe(connection, stops) && serves(connection.getId()))
        connection.restore(stops);
    connection.attemptEnded();
}

void VantleEventMonitor::runTry(Try& attempt) {
    {
        const MonitorUse use(*this, attempt.id, nullptr, true);
        if (Connection* connection = use.get())
            makeTry(*connection, attempt.stops);
    }
    {
        std::lock_guard<std::mutex> guard(_mutex);
        attempt.over = true;
        _watchWanted = true;
    }
    _watchWake.notify_all();
}

void VantleEventMonitor::joinTries(bool all) {
    std::vector<std::unique_ptr<Try>> over;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        for (auto it = _tries.begin(); it != _tries.end();) {
            if (all || it->second->over) {
                over.push_back(std::move(it->second));
                it = _tries.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Every try ends at its next wait, at the latest, once the monitor stops.
    for (const std::unique_ptr<Try>& attempt : over)
        attempt->thread.join();
}

void VantleEventMonitor::watch() {
    std::unique_lock<std::mutex> lock(_mutex);
    while (!_stop) {
        // Connections with a try under way are left to it.
        std::vector<int> ids;
        for (const auto& entry : _connections) {
            const auto found = _tries.find(entry.first);
            if (found == _tries.end() || found->second->over)
                ids.push_back(entry.first);
        }
        _watchWanted = false;
        lock.unlock();
        joinTries(false);
        Clock::time_point next = ids.empty() ? Clock::time_point::max()
                                             : Clock::now() + watchTime(s_lookEveryMs, kLookEvery);
        for (const int id : ids) {
            const MonitorUse use(*this, id, nullptr, true);
            Connection* connection = use.get();
            if (connection == nullptr)
                continue;
            Clock::time_point due;
            unsigned long stops = 0;
            if (connection->watch(Clock::now(), due, stops)) {
                std::unique_lock<std::mutex> guard(_mutex);
                if (_stop)
                    break;
                Try& attempt = *(_tries[id] = std::unique_ptr<Try>(new Try{id, stops, {}}));
                try {
                    // Its thread looks the connection up again: the watch's use of it ends
                    // here.
                    attempt.thread = std::thread([this, &attempt] { runTry(attempt); });
                    continue;
                } catch (const std::system_error& e) {
                    _tries.erase(id);
                    guard.unlock();
                    CO_MSG_DEBUG(
                        "No thread for the re-registration of connection %d (%s): made "
                        "on the watch thread",
                        id, e.what());
                }
                // Here, it holds up the other servers' tries until it ends.
                makeTry(*connection, stops);
                if (_stop)
                    break;
                continue;
            }
            next = std::min(next, due);
            if (_stop)
                break;
        }
        ++s_watchRounds;
        lock.lock();
        if (_stop || _watchWanted)
            continue;
        if (next == Clock::time_point::max())
            _watchWake.wait(lock, [this] { return _stop || _watchWanted; });
        else
            _watchWake.wait_until(lock, next, [this] { return _stop || _watchWanted; });
    }
    lock.unlock();
    joinTries(true);
}

std::string VantleEventMonitor::normalisedAddress(const std::string& address) {
    std::string text;
    text.reserve(address.size());
    for (const char c : address)
        text += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    constexpr std::string_view kMapped = "::ffff:";
    if (text.compare(0, kMapped.size(), kMapped) == 0 &&
        text.find(':', kMapped.size()) == std::string::npos &&
        text.find('.', kMapped.size()) != std::string::npos)
        text.erase(0, kMapped.size());
    return text;
}

VantleNodeEvent VantleEventMonitor::parseNodeEvent(const char* stream) {
    const Vantle::rcAttrStream in(stream == nullptr ? "" : stream);
    std::string values[3];
    const char* const keys[3] = {"NodeId", "Type", "Details"};
    for (int i = 0; i < 3; ++i)
        if (!in.getStringValue(keys[i], values[i]))
            CO_THROW(Vantle::StringUtil::sprintf("Missing '%s' parameter", keys[i]).c_str());
    return VantleNodeEvent(VantleNodeId(values[0].c_str()), VantleStr(values[1].c_str()),
                           VantleDictionary(values[2].c_str()));
}

bool VantleEventMonitor::acceptConnectionInfo(const Vantle::rcConnectionInfo& info) {
    const Vantle::CoMsg::Hold hold;
    std::lock_guard<std::mutex> guard(_mutex);
    for (const auto& [id, connection] : _connections)
        if (connection->servesPeer(info.getIpAddr()))
            return true;
    CO_MSG_WARN("Refusing node events from %s: no server of that address was registered with",
                info.getIpAddr().c_str());
    return false;
}

bool VantleEventMonitor::receiveNodeEvent(void* target, const Vantle::rcMethod& method,
                                          const Vantle::rcParam::Array& args,
                                          Vantle::rcParam& result) {
    auto& monitor = static_cast<VantleEventMonitor&>(method.getContext());
    const int id = static_cast<int>(reinterpret_cast<intptr_t>(target));
    const VantleNodeEvent event = parseNodeEvent(args[0].stringValue().c_str());
    const Vantle::rcConnectionInfo* caller = monitor.getCurrentConnectionInfo();
    const std::string peer = caller != nullptr ? caller->getIpAddr() : std::string();
    // Only the server the connection registered with may report to it.
    const MonitorUse use(monitor, id, &peer);
    if (use.get() == nullptr) {
        method.setErrorText(Vantle::StringUtil::sprintf("No event connection %d", id));
        return false;
    }
    use.get()->notify(event);
    result.setStringValue("");
    return true;
}

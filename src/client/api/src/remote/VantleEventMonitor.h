// The client's own remote-call server that servers call back with node events, one per
// process, and the event connection of each server handle that registered handlers: it
// keeps the handlers by subject, tells the server what to report, queues the events that
// arrive and hands them to the handlers.
//
// Registrations outlive the server connection that carried them: the watch thread "VL
// Event Watch" looks about once a second (no request: a look at the socket) whether that
// connection is still up. When it is gone, not closed by its owner, the loss is told once
// as a warning naming the server, and every subject is registered again as soon as the
// server answers, which is told too. The watch makes each connection's try on a thread of
// its own (one at a time per connection), so that a server that answers
// late holds up no other's. Whatever makes the try (the watch, a reconnection by any call,
// discovery's news of the server), the tries go through one back-off (VantleBackOff): the
// first at once, then at most one per pause, the pauses doubling from 1 s up to 30 s
// while the registrations do not hold, and starting anew once they held for 30 s. News
// that the server answers (discovery's, or a call of the program's that made its
// connection anew) brings the next try forward to a look after the last one when that
// try found the server away. A connection its owner closed is registered again at its
// next call, outside the back-off. A try that the connection's loss or a time-out cut
// short is told as such, with when the next comes; one that an end ended is not told:
// unregistering, the connection's destruction, its stop() and the monitor's stop (the
// program's exit among them) each end the try under way on the connection at once.
//
// Threads: handlers run on the monitor thread "VL Event Mtr" (and, for the events still
// queued when a Connection goes, on the thread destroying it), always with no lock of the
// library held, so that a handler may query its own server handle and use any other; it
// must not register, unregister or destroy on its own. Registrations come from the server
// handle's thread, re-registrations after a reconnection from whichever thread reconnected
// the server's connection (the watch thread among them): all go through the Connection's
// own API object under its registration lock, never through the handle's. A reconnecting
// thread only tries that lock; when another thread holds it, that thread re-registers
// before it lets go. The monitor's static operations are safe from any thread.
//
// Lock order, outermost first: a server handle's mutex, a Connection's registration lock,
// then either the client connection's locks or the process state's mutex (or discovery's
// observer lock, whose news reach the watch), a monitor's connection-list mutex and a
// Connection's state mutex, in that order; a stop of the watch's own connection takes
// that connection's stop locks last. Nothing waits for a delivery while holding any of
// them, the server handle's mutex included (its unregistration waits after letting go of
// it, its destruction takes it not at all). A Connection's destruction ends the watch's try
// on it and waits for that try's thread to let go of it. What is told while the registration lock,
// the process state's or a monitor's mutex is held waits until it is released (CoMsg::Hold): a
// program's log callback may query the server handle, register or destroy.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CoLastErrLogger.h"
#include "CoMsg.h"
#include "CoThread.h"
#include "Vantle/VantleNodeEvent.h"
#include "connection/VantleBackOff.h"
#include "connection/VantleClientConnection.h"
#include "rcServerContext.h"
#include "remote/VantleBaseClientAPI.h"
#include "remote/VantleBaseProtocol.h"

namespace eventMonitorSeam {
struct Access;
}  // namespace eventMonitorSeam

class VantleEventMonitor : private Vantle::rcServerContext {
public:
    class Connection : public Vantle::CoLastErrLogger {
    public:
        // Speaks to the server through an API object of its own on the same client
        // connection as `api`.
        explicit Connection(VantleBaseClientAPI& api);
        ~Connection() override;
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;

        // A random positive number, unique among the live connections of the process:
        // the object the server calls.
        int getId() const { return _id; }
        // Both texts may be null. A failure's text also goes to `reason` when given: the
        // last error may meanwhile tell of a re-registration made by another thread.
        bool registerEventHandler(const VantleNodeId& node, VantleNodeEvent::Handler* handler,
                                  const char* format, const char* metadata,
                                  std::string* reason = nullptr);
        // Removes every occurrence of the handler from every subject of the node; once it
        // returns, the handler is not called again (unless registered again).
        bool unregisterEventHandler(const VantleNodeId& node, VantleNodeEvent::Handler* handler,
                                    std::string* reason = nullptr);
        // The same in two steps, for a caller that holds a lock a handler may need (the
        // server handle's mutex): the removal under it, then, after letting go of it, the
        // wait for the delivery that may have taken the handler before it was removed.
        class DeliveryInProgress {
            friend class Connection;
            bool _wait = false;
            unsigned long _round = 0;
        };
        bool removeEventHandler(const VantleNodeId& node, VantleNodeEvent::Handler* handler,
                                std::string* reason, DeliveryInProgress& delivery);
        void waitForDelivery(const DeliveryInProgress& delivery);
        // What the queues of one connection hold at most, counted in events and in the
        // bytes of their texts: events that come while a registration of their node waits
        // for the server's answer, or while another thread is delivering, beyond these
        // are dropped (and the drop told).
        static constexpr std::size_t kMaxQueuedEvents = 4096;
        static constexpr std::size_t kMaxQueuedBytes = 4 << 20;
        // The bytes an event counts for: its node ID, type and details texts.
        static std::size_t queuedBytes(const VantleNodeEvent& event);

        // Queues a copy of the event and delivers what it can (monitor thread).
        void notify(const VantleNodeEvent& event);
        // Registers every subject again after the server connection was re-established,
        // now or, when the back-off holds the try back, by the watch once it is due; false
        // (lastError() telling the last failure) when a subject was refused or the try was
        // cut short.
        bool reconnect();
        // Ends the watch's try on this connection under way (its look at the server and
        // its calls on the server connection, nobody else's), from any thread; a try that
        // begins after it runs. The server handle's stop calls it before it stops the
        // server connection, and its unregistration before it takes the handle's mutex.
        void stop();
        // Subjects the server refused to take back at reconnections, since construction.
        unsigned reregistrationFailures() const { return _reregistrationFailures; }
        // Whether `address` (any form) is one of the server's addresses.
        bool servesPeer(const std::string& address) const;

    private:
        using Clock = std::chrono::steady_clock;
        class ConnectCallback;
        class HandlerCalls;
        friend class VantleEventMonitor;
        friend struct eventMonitorSeam::Access;  // seams/EventMonitorSeam.h

        // The registration lock for the length of a scope; the re-registration that a reconnection
        // left to this thread is made before it is released, and what it told meanwhile is
        // told after.
        class Registration {
        public:
            explicit Registration(Connection& connection) : _connection(connection) {
                _connection._registrationMutex.lock();
            }
            Registration(Connection& connection, std::adopt_lock_t) : _connection(connection) {}
            ~Registration() {
                std::recursive_mutex& mutex = _connection._registrationMutex;
                for (;;) {
                    if (_connection._reregisterWanted.exchange(false))
                        _connection.reregisterWhenDue();
                    mutex.unlock();
                    // One wanted after the look above found the lock still held.
                    if (!_connection._reregisterWanted.load() || !mutex.try_lock())
                        return;
                }
            }
            Registration(const Registration&) = delete;
            Registration& operator=(const Registration&) = delete;

        private:
            Connection& _connection;
            const Vantle::CoMsg::Hold _hold;
        };

        // Hands the deliverable queued events to their handlers, in order, with no lock
        // held during the calls; nothing when another thread is doing so.
        void deliverQueued();
        // The handlers of the node's subjects, in subject order; the state mutex is held.
        std::vector<VantleNodeEvent::Handler*> handlersOf(const std::string& node) const;
        // Once the queues are empty: tells of the events dropped, and gives the memory of
        // a large backlog back to the system. The state mutex is held by `lock`, and let
        // go of meanwhile.
        void queuesEmptied(std::unique_lock<std::mutex>& lock);
        // Ends the registration in progress of the node; its events that waited are
        // handed to the monitor thread.
        void registrationDone(std::multiset<std::string>::iterator pending);
        // After a reconnection: the re-registration, when the back-off lets it be tried
        // now (the reconnection being news that the server answers); else the watch makes
        // it once it is due. True when it was made or left to the watch, false when it was
        // tried and failed. The registration lock is held.
        bool reregisterWhenDue();
        // The try: what the server may still hold for this connection is cleared and every
        // subject registered again. `lost`: the registrations were lost (told). The
        // registration lock is held.
        bool reregister(int port, bool lost);
        // Every subject registered again while the connection stays up; `refused` counts
        // those the server refused (it answered with an error). False, with `why`, when the
        // connection went on the way (a time-out, a stop, a loss): the rest is left to the
        // next try.
        bool reregisterAll(int port, std::size_t& subjects, std::size_t& refused, std::string& why);
        // The registration lock is held.
        void learnPeers();
        // The monitor thread (or, with `watch`, the watch thread) starts / ends using this
        // connection; the monitor's mutex is held at the start.
        void monitorUseBegins(bool watch);
        void monitorUseEnds(bool watch);

        // The watch thread's look: whether the server connection still carries the
        // registrations. The loss is told here once; true when a try is due, which then
        // begins (counted in the back-off, the stops seen so far in `stops`), to be made on
        // a thread of its own; `due` when the next one is.
        bool watch(Clock::time_point now, Clock::time_point& due, unsigned long& stops);
        // The try's thread: its look at the server (`probe`, a connection of its own) and
        // then its calls (`own`, their stop) are what stop() ends from now on; false when
        // a stop came since `stops`. With nulls, once they are over.
        bool tryUses(VantleClientConnection* probe, VantleClientConnection::OperationStop* own,
                     unsigned long stops);
        // The try found the server away: its look reached nothing.
        void serverAway();
        // Once the server answered again: its connection made anew, which registers every
        // subject again (on this thread, through the connect callback), or, when another
        // call made it meanwhile, the registration made here; false when it could not be
        // or a stop came since `stops`.
        bool restore(unsigned long stops);
        // After the watch's try.
        void attemptEnded();
        // Discovery heard of a server: when it is this one's and its registrations are
        // lost, news (VantleBackOff::news); true when it brought the next try forward.
        bool heardOf(const VantleDaemonInfo& info);
        // A loss not known yet: true. The state mutex is held.
        bool markLostLocked(Clock::time_point now);
        // News that the server answers (VantleBackOff::news); true when it brought the next
        // try forward. The state mutex is held.
        bool newsLocked(Clock::time_point now);
        // A try begins. The state mutex is held.
        void triedLocked(Clock::time_point now);
        // Whether a try may begin now on this thread, counting it when it does: the one of
        // the watch's try in progress on it, or, with none in progress, one the back-off
        // allows. The state mutex is held.
        bool takeTryLocked(Clock::time_point now);
        void tellLost(const char* why) const;
        // A try that did not make every registration, and when the next one is.
        void tellCutShort(const std::string& why) const;
        // "'<display name>' (<server ID>)", the server's name escaped.
        std::string serverText() const;

        const int _id;
        // The connection's own: a reconnecting thread uses it under the registration lock
        // while the handle's thread uses the handle's.
        VantleBaseClientAPI _api;
        // Held across the remote calls of registering, unregistering and re-registering;
        // recursive, as a reconnection inside one of those calls re-registers on the same
        // thread. A reconnection in another thread only tries it (see reconnect).
        std::recursive_mutex _registrationMutex;
        std::atomic<bool> _reregisterWanted{false};
        std::unique_ptr<ConnectCallback> _connectCallback;
        std::atomic<unsigned> _reregistrationFailures{0};

        // The state mutex guards the rest; never held across a remote call or a handler.
        mutable std::mutex _mutex;
        std::condition_variable _changed;
        std::map<VantleEventSubject, std::list<VantleNodeEvent::Handler*>> _subscriptions;
        // Nodes whose first registration is on its way: their events wait in _waiting.
        std::multiset<std::string> _pendingNodes;
        // The events to deliver, in arrival order, and those of nodes whose registration
        // is on its way, by node: an arrival, a delivery and the end of a registration
        // each cost the same whatever the queues hold.
        std::list<VantleNodeEvent> _queue;
        std::map<std::string, std::list<VantleNodeEvent>> _waiting;
        std::size_t _queuedEvents = 0;  // in both
        std::size_t _queuedBytes = 0;
        // Since the queues were last empty.
        unsigned long _dropped = 0;
        std::size_t _peakBytes = 0;
        std::set<std::string> _peers;  // normalised addresses of the server
        bool _callingHandlers = false;
        std::thread::id _callingThread;
        unsigned long _handlerRounds = 0;  // events whose handlers were all called
        unsigned _monitorUses = 0;         // "NodeEvent" calls and deliveries running
        unsigned _watchUses = 0;           // looks and attempts of the watch thread
        // The server connection went with the registrations (told), and they are not made
        // again yet; the tries' pauses.
        bool _lost = false;
        VantleBackOff _backOff;
        // The thread of the watch's try in progress, and whether its one re-registration
        // was made; what stop() ends of it.
        std::thread::id _tryThread;
        bool _tryTaken = false;
        VantleClientConnection* _probe = nullptr;
        VantleClientConnection::OperationStop* _tryStop = nullptr;
        // The server connection's unanswered passes when the last try was counted: more
        // since, and the server was found away.
        unsigned long _unansweredAtTry = 0;
        // The owner's disconnects of the server connection when the registrations were last
        // made, and the re-registrations made, by which a look knows that one came
        // meanwhile.
        unsigned long _disconnectsSeen = 0;
        unsigned long _reregistrations = 0;
        // The server connection (its count of connections made) and the monitor's port on
        // which the last try made every registration.
        unsigned long _registeredOn = 0;
        int _registeredPort = -1;
        // Stops (stop(), the destruction) so far, by which a try knows that one came while
        // it ran.
        std::atomic<unsigned long> _stops{0};
    };

    // With false: the instance, created on first use (and again after stop). With true:
    // deletes it and returns null.
    static VantleEventMonitor* getInstance(bool destroy = false);
    // The range of the next creation; -1 takes the configured dynamic range.
    static void setPortRange(int lowPort, int highPort);
    static void stop();
    // The port servers call back on, creating the monitor when needed; -1 when it could
    // not listen.
    static int listeningPort();
    // How many connection IDs the process keeps: one per live connection.
    static size_t connectionIdsHeld();
    // Wakes the watch: a try came due sooner.
    static void wakeWatch();
    // Called, in tests, when a connection being destroyed starts waiting for the monitor
    // thread to be done with it; null removes it. Set while no connection is destroyed.
    static void setDeliveryWaitHookForTest(void (*hook)());
    // The watch thread's times, in tests: how often it looks, the first pause between
    // two attempts and the longest one. Zeros give the defaults back (1 s, 1 s, 30 s).
    static void setWatchTimesForTest(std::chrono::milliseconds look,
                                     std::chrono::milliseconds firstPause,
                                     std::chrono::milliseconds longestPause);
    // The rounds the watch threads of the process have made, so that a test can wait
    // until the watch has looked.
    static unsigned long watchRounds();

    // The event of a "NodeEvent" stream; throws CoException "Missing '%s' parameter".
    static VantleNodeEvent parseNodeEvent(const char* stream);
    // The one form an address is compared in: an IPv4 address mapped into IPv6 becomes
    // the IPv4 address, letters become lower case.
    static std::string normalisedAddress(const std::string& address);

    ~VantleEventMonitor() override;

private:
    // The monitor thread's (or the watch thread's) use of one connection, for the length
    // of a scope.
    class MonitorUse;
    // One connection's try, on a thread of its own.
    struct Try;
    // Tells the watch of the servers discovery hears of.
    class DiscoveryNews : public VantleMulticastClient::Observer {
    public:
        explicit DiscoveryNews(VantleEventMonitor& monitor) : _monitor(monitor) {}
        void notify(Event event, const VantleDaemonInfo& info) override;

    private:
        VantleEventMonitor& _monitor;
    };

    VantleEventMonitor(int lowPort, int highPort);

    bool hasListeningSocket() const { return isValid() && getPort() > 0; }
    void addConnection(Connection* connection);
    // After it, the monitor thread starts no new use of the connection.
    void removeConnection(Connection* connection);
    // Wakes the monitor thread to deliver the queued events of the connection.
    void wantDelivery(int id);
    void deliverWanted();
    static void threadCB(void* monitor);
    void threadCB();
    static void watchCB(void* monitor);
    void watch();
    // The try: the look at the server, and its restore once it answered.
    void makeTry(Connection& connection, unsigned long stops);
    // The try's thread (std::thread: a thread of the library's would tell of itself at
    // every try).
    void runTry(Try& attempt);
    // Whether the server of the connection answers, asked on a connection of its own that
    // the connection's stop() ends (also one that came since `stops`).
    bool probe(Connection& connection, unsigned long stops);
    // The threads of the tries that are over, joined (all of them, with `all`); the
    // mutex is not held.
    void joinTries(bool all);
    bool serves(int id);
    static bool receiveNodeEvent(void* target, const Vantle::rcMethod& method,
                                 const Vantle::rcParam::Array& args, Vantle::rcParam& result);
    // A login only from an address of a server some connection registered with.
    bool acceptConnectionInfo(const Vantle::rcConnectionInfo& info) override;

    std::map<int, Connection*> _connections;
    std::set<int> _wanted;  // connections whose queued events wait for this thread
    // The watch thread's wake-up, and the tries under way (or over, not joined yet) by
    // connection ID.
    std::condition_variable _watchWake;
    bool _watchWanted = false;
    std::map<int, std::unique_ptr<Try>> _tries;
    std::mutex _mutex;  // the four above
    std::atomic<bool> _stop{false};
    std::unique_ptr<Vantle::CoThread> _thread;
    std::unique_ptr<Vantle::CoThread> _watchThread;
    std::unique_ptr<DiscoveryNews> _news;
};

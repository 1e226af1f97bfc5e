// The client's own remote-call server that servers call back with node events, one per
// process, and the event connection of each server handle that registered handlers: it
// keeps the handlers by subject, tells the server what to report, queues the events that
// arrive and hands them to the handlers.
//
// Threads: the monitor thread "VL Event Mtr" accepts the servers' calls and queues the
// events; handlers run with both mutexes of their connection held, on the monitor thread
// or on the application thread that holds the subscriptions mutex. A Connection is used
// by one application thread at a time (its server handle's mutex); the monitor's static
// operations are safe from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "CoLastErrLogger.h"
#include "CoMutex.h"
#include "CoThread.h"
#include "Vantle/VantleNodeEvent.h"
#include "connection/VantleClientConnection.h"
#include "rcServerContext.h"
#include "remote/VantleBaseProtocol.h"

class VantleBaseClientAPI;
namespace eventMonitorSeam {
struct Access;
}  // namespace eventMonitorSeam

class VantleEventMonitor : private Vantle::rcServerContext {
public:
    class Connection : public Vantle::CoLastErrLogger {
    public:
        explicit Connection(VantleBaseClientAPI& api);
        ~Connection() override;
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;

        // A random positive number, unique in the process: the object the server calls.
        int getId() const { return _id; }
        // Both texts may be null.
        bool registerEventHandler(const VantleNodeId& node, VantleNodeEvent::Handler* handler,
                                  const char* format, const char* metadata);
        // Removes every occurrence of the handler from every subject of the node.
        bool unregisterEventHandler(const VantleNodeId& node, VantleNodeEvent::Handler* handler);
        // Queues a copy of the event and delivers what it can (monitor thread).
        void notify(const VantleNodeEvent& event);
        // Registers every subject again after the server connection was re-established;
        // false (lastError() telling the last failure) when any was refused.
        bool reconnect();
        // Subjects the server refused to take back at reconnections, since construction.
        unsigned reregistrationFailures() const { return _reregistrationFailures; }
        // Whether `address` (any form) is one of the server's addresses.
        bool servesPeer(const std::string& address) const;

    private:
        class ConnectCallback;
        friend class VantleEventMonitor;
        friend struct eventMonitorSeam::Access;  // seams/EventMonitorSeam.h

        // The caller holds the subscriptions mutex.
        void flushQueuedEvents();
        // Flushes and releases the subscriptions mutex, and takes it again whenever an
        // event came in meanwhile whose notify found the mutex held.
        void releaseSubscriptions();
        void lockSubscriptions();
        // Re-registration walk; the caller holds the subscriptions mutex.
        bool reregisterAll(int port);
        void learnPeers();

        const int _id;
        VantleBaseClientAPI& _api;
        std::map<VantleEventSubject, std::list<VantleNodeEvent::Handler*>> _subscriptions;
        // Nodes whose first registration is on its way: their events wait in the queue.
        std::multiset<std::string> _pendingNodes;
        Vantle::CoMutex _subscriptionsMutex;
        std::atomic<std::thread::id> _subscriptionsOwner{};
        std::list<VantleNodeEvent> _queue;
        Vantle::CoMutex _queueMutex;
        // Events queued since the last flush; events of pending nodes do not count.
        std::atomic<size_t> _arrivals{0};
        std::set<std::string> _peers;  // normalised addresses of the server
        mutable Vantle::CoMutex _peersMutex;
        std::atomic<unsigned> _reregistrationFailures{0};
        unsigned _deliveries = 0;  // "NodeEvent" calls running; the monitor's mutex
        ConnectCallback* _connectCallback;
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

    // The event of a "NodeEvent" stream; throws CoException "Missing '%s' parameter".
    static VantleNodeEvent parseNodeEvent(const char* stream);
    // The one form an address is compared in: an IPv4 address mapped into IPv6 becomes
    // the IPv4 address, letters become lower case.
    static std::string normalisedAddress(const std::string& address);

private:
    VantleEventMonitor(int lowPort, int highPort);
    ~VantleEventMonitor() override;

    bool hasListeningSocket() const { return isValid() && getPort() > 0; }
    void addConnection(Connection* connection);
    void removeConnection(Connection* connection);
    static void threadCB(void* monitor);
    void threadCB();
    static bool receiveNodeEvent(void* target, const Vantle::rcMethod& method,
                                 const Vantle::rcParam::Array& args, Vantle::rcParam& result);
    // A login only from an address of a server some connection registered with.
    bool acceptConnectionInfo(const Vantle::rcConnectionInfo& info) override;

    std::map<int, Connection*> _connections;
    std::mutex _mutex;
    std::condition_variable _delivered;
    std::atomic<bool> _stop{false};
    Vantle::CoThread* _thread = nullptr;
};

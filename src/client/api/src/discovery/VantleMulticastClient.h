// The process-wide discovery client: keeps the table of the servers of the facility
// network up to date from UDP multicast (announcements, answers to its own requests,
// removals) and from the daemon lists servers return, tells observers of every change,
// and finds the server a VantleServerId names. One instance per process, created on
// first use; its thread "VL Multicast" reads the datagrams and expires silent servers.
//
// Threads: every operation but stop() is safe to call from several threads. stop()
// destroys the instance and must not run while other threads use it (the client API
// calls it at its last shutdown). Observers are called by the thread that changed the
// table, without the table's lock and with the observer list's: they must not add or
// remove servers or observers, nor send discovery requests. Locks: the private sockets'
// mutex is held with nothing but a socket's own inside it (a datagram is handled after
// it is released, so that the interface dispatcher, which calls this client back, may
// be asked under the table's lock); the table's and the observers' are never held
// together.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CoMulticast.h"
#include "CoMutex.h"
#include "CoNetworkDispatcher.h"
#include "CoNetworkInterface.h"
#include "Vantle/VantleServerId.h"
#include "discovery/VantleDaemonInfo.h"
#include "discovery/VantleLogThrottle.h"
#include "discovery/VantleMulticastProtocol.h"
#include "rcAttrStream.h"

namespace Vantle {
class CoThread;
}

class VantleMulticastClient {
public:
    using RequestType = VantleMulticastProtocol::RequestType;

    // Hears of the changes of the table. The description lives for the call only.
    class Observer {
    public:
        enum Event : int { UPDATED = 0, ADDED = 1, REMOVED = 2 };
        virtual ~Observer() = default;
        virtual void notify(Event event, const VantleDaemonInfo& info) = 0;
    };

    // The most servers the table holds: a peer announcing ever new servers, or a daemon
    // list of millions, must not grow it without end. A facility runs hundreds.
    static constexpr std::size_t kMaxServers = 4096;
    // The longest "GetDaemonList" reply read: kMaxServers descriptions of a few KiB.
    static constexpr std::size_t kMaxDaemonListLength = 16u * 1024u * 1024u;
    // The shortest resync period: a shorter one would spin the thread and drop servers
    // between two of their announcements.
    static constexpr int kMinResyncPeriodSec = 1;
    // How long the first discovery pass waits for a server of this host.
    static constexpr int64_t kFirstPassUs = 2000000;

    // The instance, created with its thread started when there is none.
    static VantleMulticastClient* getInstance();
    // With create false never creates; null when there is no instance.
    static VantleMulticastClient* _getInstance(bool create);
    // Stops the thread, closes the sockets and destroys the instance.
    static void stop();
    // Counts the instances made so far: an observer registered with one instance is not
    // registered with the next.
    static unsigned generation();
    static const char* DEFAULT_SCOPE() { return "224.0.0.1"; }

    VantleMulticastClient(unsigned port, const char* scope, unsigned ttl);
    virtual ~VantleMulticastClient();
    VantleMulticastClient(const VantleMulticastClient&) = delete;
    VantleMulticastClient& operator=(const VantleMulticastClient&) = delete;

    void startThread();
    void stopThread();
    // One byte on the control pipe; false when it is closed or the write fails.
    bool wakeUp();

    // Multicasts a request on every private socket, or, with a host, sends it to that
    // host through the first private socket that manages. Reports its failures itself.
    virtual void send(RequestType type, const Vantle::rcAttrStream& data, const char* host,
                      unsigned port);
    // Waits up to timeoutUs for datagrams on every socket and handles them; true as soon
    // as a poll cycle handled one.
    virtual bool receive(long long timeoutUs);
    // Reads and handles one datagram of the socket.
    bool readFrom(Vantle::CoMulticast& socket);
    // Acts on one parsed datagram from fromIP; true when it changed or confirmed a server.
    virtual bool handle(RequestType type, const Vantle::rcAttrStream& data, const char* fromIP,
                        unsigned fromPort);

    // The table.
    void add(const VantleDaemonInfo& info);
    void remove(const VantleServerId& serverId);
    void remove(const VantleDaemonInfo& info);
    void connectedTo(const VantleDaemonInfo& info);
    void setServers(const std::vector<VantleDaemonInfo>& list);
    void notifyObservers(Observer::Event event, const VantleDaemonInfo& info);
    static void addObserver(Observer* observer);
    static void removeObserver(Observer* observer);
    // Drops the servers not heard of for two resync periods, without telling observers.
    virtual void resync();
    // resync as if the clock read `nowUs` (the library clock's microseconds).
    void resyncAt(uint64_t nowUs);
    // When the thread resyncs next.
    uint64_t getNextResync() const { return _nextResync; }
    // The resync period in seconds, never below kMinResyncPeriodSec.
    static int getResyncPeriodSec();
    static void fixVantleDaemonInfo(VantleDaemonInfo& info);

    // Copies the known servers (of one database when given) into list when given and
    // returns their number; with a host and a port first merges that server's daemon
    // list; before the thread runs, first makes a discovery pass.
    int getServers(std::vector<VantleDaemonInfo>* list, const char* database, const char* host,
                   unsigned port);
    virtual bool fetchListFromServer(const VantleServerId& id, const char* database);
    void refresh(const char* database);
    void find(const char* storageId);
    bool resolve(const VantleServerId& id, VantleDaemonInfo& out);
    static void dump();

    // VANTLE_MULTICAST_DEBUG: 1 and 2 add trace messages.
    static int traceLevel();

    // The private sockets open now, those of removed interfaces until they are closed.
    std::size_t getPrivateSocketCount();

    unsigned getPort() const { return _port; }
    const std::string& getScope() const { return _scope; }

private:
    struct PrivateSocket {
        PrivateSocket(const Vantle::CoNetworkInterface& interface, unsigned port,
                      const std::string& scope, unsigned ttl);

        Vantle::CoNetworkInterface interface;
        Vantle::CoMulticast socket;
        Vantle::CoMutex mutex;
        bool dropped = false;
    };

    class NetworkObserver : public Vantle::CoNetworkDispatcher::Observer {
    public:
        explicit NetworkObserver(VantleMulticastClient* owner) : _owner(owner) {}
        void interfaceChanged(int event, Vantle::CoNetworkInterface* interface) override;

    private:
        VantleMulticastClient* _owner;
    };

    static void threadCB(void* client);
    void threadCB();
    // One send on one private socket; the private sockets' mutex is held.
    void sendOn(PrivateSocket& entry, const std::string& datagram, const char* host, unsigned port);
    // Removes the first entry that `match` accepts when `allow` accepts it too, and
    // tells the observers with `told` (null: the removed entry); false when refused.
    template <class Match, class Allow>
    bool removeIf(Match match, Allow allow, const VantleDaemonInfo* told, const char* storageId);
    // A REMOVE_SERVER datagram: honoured only from one of the addresses of the server it
    // names, so that no other host can take a server out of the table.
    void removeAnnounced(const VantleDaemonInfo& info, const char* fromIP, unsigned fromPort);
    // The first discovery pass: one request, then up to kFirstPassUs of receiving until
    // a server of this host is known, then its daemon list.
    void discoveryPass(const char* database);
    void wakeThread();

    const unsigned _port;
    const std::string _scope;
    const unsigned _ttl;

    // Held by pointer: an insertion in order moves pointers, not descriptions.
    std::vector<std::unique_ptr<VantleDaemonInfo>> _servers;
    mutable Vantle::CoMutex _serversMutex;

    Vantle::CoMulticast _publicSocket;
    std::atomic<uint64_t> _nextResync{0};
    // Servers of this host that add() was given: the first pass waits for one.
    std::atomic<unsigned> _localAdds{0};
    std::atomic<int> _controlPipe[2] = {{-1}, {-1}};

    std::vector<std::unique_ptr<PrivateSocket>> _privateSockets;
    Vantle::CoMutex _privateSocketsMutex;
    // Threads inside a poll cycle: a dropped socket is closed only when no other thread
    // may be polling its descriptor.
    int _receivers = 0;

    std::vector<Observer*> _observers;
    Vantle::CoMutex _observersMutex;

    std::unique_ptr<NetworkObserver> _networkObserver;
    Vantle::CoThread* _thread = nullptr;
    std::atomic<bool> _threadRunning{false};
    std::atomic<bool> _stopping{false};

    // Messages about what peers sent, each kind at a bounded rate.
    VantleLogThrottle _badDatagramLog;
    VantleLogThrottle _refusedSenderLog;
    VantleLogThrottle _fullTableLog;
};

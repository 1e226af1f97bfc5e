// The process-wide discovery client: keeps the table of the servers of the facility
// network up to date from UDP multicast (announcements, answers to its own requests,
// removals) and from the daemon lists servers return, tells observers of every change,
// and finds the server a VantleServerId names. One instance per process, created on
// first use; its thread "VL Multicast" makes the first discovery pass, then reads the
// datagrams and expires silent servers. Look-ups that read the table wait for that first
// pass to end; a connection to an explicit host and port does not.
//
// Every description the table takes is the claim of its sender, one address: the source
// of a datagram, or the server a description or a daemon list was fetched from (what this
// process adds itself has no sender). An announcement, not a reply, must come from one of
// the addresses it names. A claim that puts a server where its entry has it keeps the entry
// fresh; one that puts it elsewhere is a claim of its own, and while two claims of one
// storage ID disagree on where it is, neither is resolved: a look-up fails, naming each
// claimant with the port it claims (and what else tells two places apart where those do
// not), whichever came first, and gives the claims, so that a connection can ask each
// claimant who it is and drop the claims of those that do not answer as that server
// (dropClaim). A sender moves its own claim only from the address the
// new claim names first, and changes an entry's description only when it is one of the
// addresses the description names (or when none of the entry's senders is). A removal
// withdraws its sender's claims (the whole entry when the sender is one of the entry's own
// addresses). A look-up of an address prefers what that address said of itself. A server
// of this host is one that this host's checks confirm (VantleDaemonInfo::isLocal), heard
// from an address of this host. One sender starts at most kMaxServersPerSender entries; a
// full table makes room for a new sender by dropping the oldest entry of the sender that
// started the most.
//
// Threads: every operation is safe to call from several threads. The instance is shared:
// acquire() hands out an owner, and stop() (the client API's last shutdown, or the exit
// of the process) stops the thread and closes the sockets at once while an owner may
// still hold the object. The raw pointers of getInstance() are valid until stop().
// Observers are kept by the process, across instances, and called by the thread that
// changed the table, without the table's lock and with the observer list's: they must
// not add or remove servers or observers, nor send discovery requests. Locks: the
// private sockets' mutex is held with nothing but a socket's own inside it (a datagram
// is handled after it is released, so that the interface dispatcher, which calls this
// client back, may be asked under the table's lock); the table's and the observers' are
// never held together; the process's registry lock comes before all of them. What is
// told while the registry's, the table's or the sockets' lock is held waits until it is
// released (CoMsg::Hold): a program's log callback may make a call, which looks the table
// up, asks the group, or wants the instance.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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
class VantleClientConnection;

class VantleMulticastClient : public std::enable_shared_from_this<VantleMulticastClient> {
public:
    using RequestType = VantleMulticastProtocol::RequestType;
    using Ref = std::shared_ptr<VantleMulticastClient>;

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
    // The most entries the announcements of one address hold: a host runs a few daemons,
    // and one that floods the group must leave room for the others.
    static constexpr std::size_t kMaxServersPerSender = 64;
    // The most senders an entry keeps beside the addresses its description lists (which
    // that description bounds): answers from its host's other addresses and the lists of
    // other servers are a few, and a host that forges ever new source addresses must not
    // grow one entry, or the time each datagram of it costs, without end.
    static constexpr std::size_t kMaxUnlistedSenders = 16;
    // The longest "GetDaemonList" reply read: kMaxServers descriptions of a few KiB.
    static constexpr std::size_t kMaxDaemonListLength = 16u * 1024u * 1024u;
    // The shortest resync period: a shorter one would spin the thread and drop servers
    // between two of their announcements.
    static constexpr int kMinResyncPeriodSec = 1;
    // How long the first discovery pass waits for a server of this host.
    static constexpr int64_t kFirstPassUs = 2000000;
    // Why nothing can be had of discovery after the client API's last shutdown.
    static constexpr const char* kNotInitialized = "API not initialized";

    // The instance, made with its thread started when there is none; on the discovery
    // thread, the instance of that thread. Throws CoException: kNotInitialized while
    // closed, or why the instance could not be made.
    static Ref acquire();
    // The instance when there is one; never makes one.
    static Ref existing();
    // acquire() as a pointer that the registry owns; null while closed or when the
    // instance cannot be made.
    static VantleMulticastClient* getInstance();
    // With create false never creates; null when there is no instance.
    static VantleMulticastClient* _getInstance(bool create);
    // Takes the instance out of the registry, stops its thread and closes its sockets;
    // the object goes with its last owner.
    static void stop();
    // Tells the instance's thread to end, without waiting for it: a shutdown that goes on
    // with other work before stop() or close() does not wait for the thread's end after
    // that work. Look-ups meanwhile no longer wait for the first pass.
    static void beginStop();
    // The client API's last shutdown: stop(), and no instance is made until open(). The
    // process starts open; its exit closes.
    static void close();
    static void open();
    // Counts the instances made so far.
    static unsigned generation();
    static const char* DEFAULT_SCOPE() { return "224.0.0.1"; }
    // How long the first pass of the instances made afterwards waits; 0 restores
    // kFirstPassUs. Tests only.
    static void setFirstPassTimeForTest(int64_t us);

    VantleMulticastClient(unsigned port, const char* scope, unsigned ttl);
    virtual ~VantleMulticastClient();
    VantleMulticastClient(const VantleMulticastClient&) = delete;
    VantleMulticastClient& operator=(const VantleMulticastClient&) = delete;

    // Makes the control pipe and starts the thread, which opens the sockets and then makes
    // the first pass.
    void startThread();
    void stopThread();
    // The first half of stopThread: the thread is told to end (its first pass and that
    // pass's fetch included) and woken; false when the wake-up could not be written.
    bool askThreadToStop();
    // Returns once the first discovery pass has ended (at once on the discovery thread,
    // and once the instance is stopped), or once `stopped` is set and the waiters are
    // woken (wakeFirstPassWaiters); bounded by the pass's own time-outs.
    void waitForFirstPass(const std::atomic<bool>* stopped = nullptr);
    // The waits for the first pass test their `stopped` again: a caller's stop sets its
    // flag, then wakes them.
    void wakeFirstPassWaiters();
    // How many threads wait for the first pass at this moment.
    std::size_t firstPassWaiters() const;
    bool firstPassEnded() const;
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

    // The table. add(info) takes a description this process made itself; add(info,
    // sender, kind) what a server said over a connection, of itself ("GetDaemonInfo") or
    // of others (a daemon list), as the claim of the address connected to (`kind` names
    // it in messages); announcements go through handle().
    void add(const VantleDaemonInfo& info);
    void add(const VantleDaemonInfo& info, const char* sender, const char* kind);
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
    // What a server said of itself over a connection, fixed as the table fixes what it
    // takes from an address: its loopback addresses kept only for a server of this host
    // that this host's checks confirm (VantleThisHost::confirms).
    static void fixAsTaken(VantleDaemonInfo& info);

    // Copies the known servers (of one database when given) into list when given and
    // returns their number; with a host and a port first merges that server's daemon
    // list; waits for the first discovery pass.
    int getServers(std::vector<VantleDaemonInfo>* list, const char* database, const char* host,
                   unsigned port);
    virtual bool fetchListFromServer(const VantleServerId& id, const char* database);
    // Broadcast requests for the servers (of one database), and for a storage ID; each
    // waits until the sockets are open.
    void refresh(const char* database);
    void find(const char* storageId);
    // One place a storage ID is claimed for, and the address that claims it.
    struct Claim {
        VantleDaemonInfo info;
        // Bare; the place's first metadata address for what this process added itself.
        std::string claimant;
    };
    // What a look-up found.
    struct Resolution {
        VantleDaemonInfo info;
        // Not empty: the storage ID is claimed for two places, and nothing was resolved.
        std::string conflict;
        // With a conflict: the places claimed, the one heard of longest ago first.
        std::vector<Claim> claims;
        // The addresses that spoke for the entry (bare; an empty one is this process):
        // where the server said it is, unlike the addresses its description lists, which
        // are whatever its senders wrote.
        std::vector<std::string> senders;
    };
    // The entry of the server; an ID without a port (a bare host, a database, a storage ID)
    // waits for the first pass first, so that every claim it heard counts. Throws
    // CoException kNotInitialized while closed.
    bool resolve(const VantleServerId& id, VantleDaemonInfo& out);
    // resolve, with what else the look-up found; its wait for the first pass ends as
    // well when `stopped` is set (waitForFirstPass). `quiet`: a failure is not told here:
    // the caller tells it (tellUnresolved) once it gives up, which a connect that looks
    // again and again, or settles the contest it met, may never do, or the question's no
    // is no failure at all (a redirection's daemon discovery has not heard of).
    bool lookUp(const VantleServerId& id, Resolution& out,
                const std::atomic<bool>* stopped = nullptr, bool quiet = false);
    // The warning of a look-up of the ID that came to `found` and resolved nothing.
    static void tellUnresolved(const VantleServerId& id, const Resolution& found);
    // Why a look-up of the storage ID fails now; empty when it does not.
    std::string conflictOf(const char* storageId);
    // Takes the claim of that place of its storage ID out of the table, telling the
    // observers: its claimant was asked and did not answer as that server. Another claim
    // of the storage ID, or of the place with another one, stays.
    void dropClaim(const VantleDaemonInfo& place);
    static void dump();

    // VANTLE_MULTICAST_DEBUG: 1 and 2 add trace messages.
    static int traceLevel();

    // The private sockets open now, those of removed interfaces until they are closed.
    std::size_t getPrivateSocketCount();
    // The entries the announcements of that address hold now, or with `list` those its
    // daemon lists made.
    std::size_t getServerCountOfSender(const char* address, bool list = false);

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

    // Who says what the table takes, as the rules need it.
    struct Sender {
        std::string address;  // bare; empty for this process itself
        bool ofThisHost;      // an address of this host (asked outside the table's lock)
        bool datagram;        // heard on the group, not over a connection
        bool list = false;    // a daemon list's entry, counted apart from the address's own
        // The count of entries the cap bounds for this sender.
        std::string quota() const { return list ? "list " + address : address; }
    };

    // One claim of a server: where it is, and who said so.
    struct Entry {
        explicit Entry(const VantleDaemonInfo& described, bool isLocal)
            : info(described), local(isLocal) {}
        VantleDaemonInfo info;
        // Whether this host confirms it runs here (VantleThisHost::confirms), asked once
        // outside the table's lock.
        bool local;
        // A datagram from an address of this host spoke for it (what the first pass looks
        // for), or any sender of this host did (what a loopback form names).
        bool announcedHere = false;
        bool toldHere = false;
        // The senders that spoke for it, the one that made it first. Empty for entries
        // installed by setServers.
        std::vector<std::string> senders;
        // The count it is held against (Sender::quota): its maker's, or the server's own
        // once a sender it names spoke for it; empty for none.
        std::string counted;
    };
    using Entries = std::vector<std::unique_ptr<Entry>>;
    // A change to tell the observers once the table's lock is released.
    struct Told {
        Observer::Event event;
        VantleDaemonInfo info;
    };

    static void threadCB(void* client);
    void threadCB();
    // Whether the client API's last shutdown closed discovery.
    static bool isClosed();
    // Whether the caller is this instance's discovery thread.
    bool isOwnThread() const;
    // Stops the thread and closes the private sockets; idempotent.
    void shutdown();
    void endFirstPass();
    // Whether an entry was heard of within two resync periods of `now`.
    static bool alive(const Entry& entry, uint64_t now);
    static bool spokeFor(const Entry& entry, const std::string& sender);
    // Takes what `sender` says of a server (a fixed description); the changes to tell go
    // to `told`. `kind` names the claim in messages.
    void claimNoLock(const VantleDaemonInfo& info, bool local, const Sender& sender,
                     const char* kind, std::vector<Told>& told);
    // Makes room for a claim of `sender` in a full table; false when it gets none.
    bool makeRoomNoLock(const std::string& quota, std::vector<Told>& told);
    // The sender no longer speaks for the entry; an entry nobody speaks for goes.
    void withdrawNoLock(Entries::iterator entry, const std::string& sender,
                        std::vector<Told>& told);
    // Adds the sender to those of the entry, unless it is there already or is one more
    // than kMaxUnlistedSenders that the description does not list.
    void addSenderNoLock(Entry& entry, const std::string& sender);
    void eraseNoLock(Entries::iterator at);
    void insertNoLock(std::unique_ptr<Entry> entry);
    void countNoLock(const Entry& entry, int change);
    // Holds the entry against another count.
    void recountNoLock(Entry& entry, const std::string& quota);
    // The live entries of the places the storage ID is claimed for, one entry each; stops
    // once it has `enough`.
    std::vector<const Entry*> placesNoLock(const VantleDaemonInfo& of, uint64_t now,
                                           std::size_t enough) const;
    // Whether two places are claimed for the storage ID; asks no more than that.
    bool contestedNoLock(const VantleDaemonInfo& of, uint64_t now) const;
    // The refusal of a look-up of the storage ID, naming the claimant and port of each
    // place; empty when it is not contested. The claims in `claims` when given.
    std::string conflictNoLock(const VantleDaemonInfo& of, uint64_t now,
                               std::vector<Claim>* claims = nullptr) const;
    // After a change of the storage ID's claims: a contest that begins is reported once, one
    // that ended is forgotten.
    void noteConflictNoLock(const VantleDaemonInfo& of, uint64_t now);
    // Forgets the reported conflicts that no longer hold.
    void clearConflictsNoLock(uint64_t now);
    void tell(const std::vector<Told>& told);
    // add(info, sender, kind) with what the sender is asked already.
    void addClaim(const VantleDaemonInfo& info, const Sender& sender, const char* kind);
    // A DISCOVER_SERVERS or DISCOVER_SERVERS_REPLY datagram's description, as announced.
    void announce(VantleDaemonInfo info, const char* fromIP, unsigned fromPort, RequestType type);
    // One send on one private socket; the private sockets' mutex is held.
    void sendOn(PrivateSocket& entry, const std::string& datagram, const char* host, unsigned port);
    // A REMOVE_SERVER datagram: withdraws the claims of its sender.
    void removeAnnounced(const VantleDaemonInfo& info, const char* fromIP, unsigned fromPort);
    // Removes the first entry that `match` accepts; tells the observers with `told` (null:
    // the removed entry).
    template <class Match>
    void removeIf(Match match, const VantleDaemonInfo* told, const char* storageId);
    // fixVantleDaemonInfo with what isLocal said already.
    static void fix(VantleDaemonInfo& info, bool local);
    // The first discovery pass, on the thread: one request, then up to kFirstPassUs of
    // receiving until a server of this host is known, then its daemon list.
    void discoveryPass(const char* database);
    void wakeThread();
    // The network observer, the interfaces' private sockets and the public one; on the
    // thread, or by startThread when there is none.
    void openSockets();
    // Returns once openSockets has run (at once on the discovery thread).
    void awaitSockets();
    // refresh without the wait: for the thread's own sends while it opens the sockets.
    void broadcastFind(const char* database);

    const unsigned _port;
    const std::string _scope;
    const unsigned _ttl;

    // Held by pointer: an insertion in order moves pointers, not descriptions.
    Entries _servers;
    // The number of entries held against each count (Sender::quota).
    std::map<std::string, std::size_t> _senderCounts;
    // The contested storage IDs reported, each once until it no longer is.
    std::set<std::string, std::less<>> _conflicts;
    mutable Vantle::CoMutex _serversMutex;

    Vantle::CoMulticast _publicSocket;
    std::atomic<uint64_t> _nextResync{0};
    // Servers of this host that announced themselves: the first pass waits for one.
    std::atomic<unsigned> _localAdds{0};
    std::atomic<int> _controlPipe[2] = {{-1}, {-1}};

    std::vector<std::unique_ptr<PrivateSocket>> _privateSockets;
    Vantle::CoMutex _privateSocketsMutex;
    // Threads inside a poll cycle: a dropped socket is closed only when no other thread
    // may be polling its descriptor.
    int _receivers = 0;

    std::unique_ptr<NetworkObserver> _networkObserver;
    Vantle::CoThread* _thread = nullptr;
    std::atomic<bool> _threadRunning{false};
    std::atomic<bool> _stopping{false};
    std::mutex _shutdownMutex;
    bool _shutDown = false;
    const int64_t _firstPassUs;

    mutable std::mutex _firstPassMutex;
    std::condition_variable _firstPassChanged;
    bool _firstPassEnded = false;
    std::size_t _firstPassWaiters = 0;  // under _firstPassMutex
    // openSockets has run; guarded by _firstPassMutex and told by _firstPassChanged.
    bool _socketsOpen = false;
    // The connection of the first pass's daemon-list fetch, which a stop ends.
    VantleClientConnection* _listFetch = nullptr;

    // Messages about what peers sent, each kind at a bounded rate.
    VantleLogThrottle _badDatagramLog;
    VantleLogThrottle _refusedSenderLog;
    VantleLogThrottle _fullTableLog;
    VantleLogThrottle _senderQuotaLog;
    VantleLogThrottle _conflictLog;
};

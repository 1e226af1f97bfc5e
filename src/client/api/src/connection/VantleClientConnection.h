// The client's remote-call connection to one server daemon: finds the server (an explicit
// host and port, or discovery and the resolver's address order), connects with time-outs
// and retries, logs in, checks that it reached the server it meant before anything else is
// sent (the description it fetches on every new connection), keeps the server's
// description, and makes every remote call of the API objects, reconnecting once when it
// finds the connection dead. A server named by its address is connected at that address
// alone: discovery may tell its ports and description, never another host; named with its
// port, the connection made there is the one used, whatever port its description gives (a
// port forward). A host name is looked up once per connect. A server found by its storage
// ID goes where discovery's table puts it now: news of that storage ID makes the next call
// look it up again before any request; the claimants of a contested one are asked who they
// are, and those that all answer as one server are its addresses. Every connect reaches a
// server one way: connect, ask who answers, check, take. Failures are CoExceptions whose
// text is the first real error met. After each reconnection it runs its connect callbacks;
// when it loses a live connection it calls the process-wide disconnect callback.
// Connections are shared per server through a pool (Shared).
//
// Threads: safe to call from several threads; remote calls are serialised by a recursive
// call lock, held for their whole length. stop(), disconnect() and isConnected() may come
// from another thread while a call is in progress (the first two end it; isConnected
// does not wait for it). Callbacks run in the calling thread without the call lock. Lock
// order: a server handle's mutex, then the call lock, then the pool's, discovery's and the
// resolver cache's; the description's and the named address's own locks are taken alone.
// What a call or a connect tells under the call lock, and what the connect callbacks of a
// call tell, waits until the call has let go of the lock and the callbacks' own
// (CoMsg::Hold): a program's log callback may wait for a call through another handle of
// the same server, whose thread waits for the call lock, or register events on this
// connection. So does what disconnect() tells.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CoMutex.h"
#include "CoTcpTaker.h"
#include "Vantle/VantleServerId.h"
#include "connection/VantleNamedHost.h"
#include "discovery/VantleDaemonInfo.h"
#include "discovery/VantleMulticastClient.h"
#include "rcAPI.h"

class VantleClientConnection {
public:
    // Told after every (re)connection; the owner removes it before destroying it.
    class ConnectCallback {
    public:
        virtual ~ConnectCallback() = default;
        virtual void connected() = 0;
    };

    using DisconnectCallback = void (*)(const VantleServerId&);
    // The host an ID names, looked up once (VantleNamedHost.h).
    using NamedHost = VantleNamedHost;

    // Marks the description stale whenever discovery reports anything of this server.
    class MulticastObserver : public VantleMulticastClient::Observer {
    public:
        explicit MulticastObserver(VantleClientConnection* connection) : _connection(connection) {}
        void notify(Event event, const VantleDaemonInfo& info) override;

    private:
        VantleClientConnection* _connection;
    };

    // One reference on the pooled connection of a server. Safe to use a handle from one
    // thread at a time; handles of the same server in several threads share the
    // connection. A handle keeps its connection (and the pool it came from) alive after
    // the pool was shut down, until it lets it go.
    class Shared {
    public:
        // The pool: VANTLE_SHARED_CONNECTIONS (16) connections, each kept idle for as many
        // seconds (30) after its last handle went.
        static void init();
        // Closes the idle connections and forgets the pool; connections still held stay
        // with their handles until released.
        static void uninit();
        // all: closes every idle connection; else only those idle past their time.
        static void releaseUnusedConnections(bool all);

        Shared();
        explicit Shared(const VantleServerId& id);
        ~Shared();
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;

        // Lets the held connection go, then, with an ID, takes that server's (made when
        // the pool has none; none when every slot is in use). Exceptions of making it go
        // to the caller, the handle then holding nothing.
        void reset(const VantleServerId* id);
        // The same with the look-up of the ID's host made already (NamedHost::of).
        void reset(const VantleServerId& id, const NamedHost& host);

        VantleClientConnection* get();
        const VantleClientConnection* get() const;
        VantleClientConnection* operator->() { return get(); }
        const VantleClientConnection* operator->() const { return get(); }
        bool operator==(const VantleClientConnection* connection) const;

        class Imp;

    private:
        std::unique_ptr<Imp> _imp;
    };

    // The protocol version this client sends in its login record.
    static constexpr unsigned short kClientVersion[4] = {2023, 3, 0, 226};
    // The longest "GetDaemonInfo" reply read: a description of 128 addresses and its
    // names is a few KiB.
    static constexpr std::size_t kMaxDaemonInfoLength = 64u * 1024u;
    // How often one call is sent at most: a connection found dead is made again once.
    static constexpr int kCallAttempts = 2;
    // The failure of a server that no attempt could be made for: discovery knows no such
    // server.
    static constexpr const char* kNotFoundText = "No such server found by discovery";
    // The failure of an ID that names no server: neither a host nor a storage ID.
    static constexpr const char* kNoHostText =
        "The server ID names neither a host nor a storage ID";

    // The most claimants of one contested storage ID that one connect asks, each once
    // whatever claims it makes: the claims of more are not settled by asking them (each
    // may take the connect time-out), and it stays refused. All the asking of one connect
    // takes no longer than one ask may (its connect time-out and the description's): the
    // claims not asked by then stay, and so does the contest.
    static constexpr std::size_t kMaxClaimsAsked = 8;
    // The pause between two passes of a connect that did not reach its server.
    static constexpr unsigned kPassPauseMs = 1000;

    // Normalises the ID (no database and no port: "PELIX"; a host name becomes its
    // address, looked up here) and starts discovery when it is not running. Does not
    // connect.
    explicit VantleClientConnection(const VantleServerId& id);
    // The same with the look-up of the ID's host made already (the pool's key's): the name
    // service is not asked again for it.
    VantleClientConnection(const VantleServerId& id, const NamedHost& host);
    ~VantleClientConnection();
    VantleClientConnection(const VantleClientConnection&) = delete;
    VantleClientConnection& operator=(const VantleClientConnection&) = delete;

    // One operation of a caller's that makes several calls (a server handle's): a stop
    // made while it lasts ends the call or connect in progress and those it makes later,
    // as one made during a call does; one made before it began is forgotten. Made and
    // ended by the thread that makes the calls.
    // With `own`, stop(*own) ends it alone (OperationStop outlives it).
    using OperationStop = Vantle::rcAPI::OperationStop;
    class Operation {
    public:
        explicit Operation(VantleClientConnection& connection, const OperationStop* own = nullptr)
            : _rc(connection._rc, own) {}
        Operation(const Operation&) = delete;
        Operation& operator=(const Operation&) = delete;

    private:
        Vantle::rcAPI::Operation _rc;
    };

    // Finds, connects and logs in; throws CoException when it cannot.
    void connect(unsigned connectTimeoutMs, unsigned retryTimeMs);
    // A copy of the server's description, fetched first when stale (unless cachedOnly).
    VantleDaemonInfo getDaemonInfo(bool cachedOnly);
    // A copy of the description as it stands, never fetched.
    VantleDaemonInfo getCachedDaemonInfo() const;
    // Calls `read` with the description, fetched first when stale, under its lock, so
    // that a caller needing a field or two (the frame path, at every frame) copies
    // nothing. `read` must not call the connection. Throws CoException.
    template <class Read>
    void readDaemonInfo(Read&& read) {
        refreshDaemonInfo();
        Vantle::CoMutexGuard guard(_infoMutex);
        read(static_cast<const VantleDaemonInfo&>(_info));
    }
    // One remote call, made again once on a new connection when the connection is found
    // dead (never connected counts as dead); the reply in `reply`. maxReplyLength 0 keeps
    // the remote-call layer's bound. Throws CoException: the server's error text, the
    // time-out, the stop message, or why the connection failed.
    void callMethod(const char* method, const char* params, bool waitForReply, std::string& reply,
                    unsigned callTimeoutMs, unsigned connectTimeoutMs, unsigned retryTimeMs,
                    std::size_t maxReplyLength = 0);

    void connectCallbacks() const;
    // How many connections the calls have made, each of which runs the connect callbacks
    // after it: what was registered on one is not on the next.
    unsigned long connectionsMade() const { return _connectionsMade.load(); }
    // How many passes of the connects reached no server: a connection made after one is
    // of a server back from away.
    unsigned long passesUnanswered() const { return _passesUnanswered.load(); }
    void addConnectCallback(ConnectCallback* callback);
    void removeConnectCallback(const ConnectCallback* callback);

    void disconnect();
    // How many times disconnect() was called: a connection found closed since was closed
    // by its owner, not lost.
    unsigned long disconnectCount() const { return _disconnects.load(); }
    // A connection is up and its peer still there; takes no lock a call holds.
    bool isConnected() const;
    // Ends the calls in progress (each at its wait in progress or its next one), the pause
    // between two passes of a connect, a connect's wait for discovery's first pass or for
    // its host's name, and a connect at the end of its pass, with `message` (null: the
    // connection-aborted text); a connect that an operation in progress begins later is
    // ended too. A call or connect that begins after it runs.
    void stop(const char* message);
    // The same for the operation begun with `own` alone (the event monitor's re-registration
    // on a connection that others call too): its call or connect in progress and every
    // later one of it fail at once, the pause between two passes of its connect and its
    // wait for its host's name included; the others' run on. From any thread.
    void stop(OperationStop& own, const char* message);
    // stop() for good: no connect or call begins afterwards, also one that had not begun
    // when it came. For a connection that is not used again.
    void close(const char* message);

    // The normalised ID the connection was made for.
    const VantleServerId& getServerId() const { return _serverId; }
    // The address the connection reached and checked last; empty before the first.
    std::string getPeerAddress() const;
    // Who took the remote-call connection (CoTcpTaker::whoTook on its socket, without
    // waiting); false while none is up.
    bool whoTookConnection(Vantle::CoTcpTaker::Taker& out) const;
    // The address every connection for the ID goes to: its host's address as looked up
    // when the connection was made (or by a later connect, when the name did not resolve
    // then); empty when it names none or its name has not resolved.
    std::string getNamedAddress() const;
    // The named host as the connection knows it now, for another connection to the same
    // place (the event monitor's probe): its address once a look-up gave it, else not
    // asked, which the first connect of that connection asks, where its stop reaches.
    NamedHost getNamedHost() const;
    // Whether the description is of the server the ID names, its host as a look-up gave
    // it: the name service is not asked (discovery's thread asks this).
    bool isDescribedBy(const VantleDaemonInfo& info) const;
    // Whether the connection serves a handle of that ID, whose host was looked up as
    // `host`: a named host, the connection to that address that reaches the port, database
    // and storage ID named; a storage ID, a connection found through discovery for it.
    bool serves(const VantleServerId& id, const NamedHost& host) const;
    // A description of the server as its data connection is to use it: with the named
    // address as its only address and, when the ID names a port, that node port, since
    // frames go where the remote calls go.
    void keepToNamedAddress(VantleDaemonInfo& info) const;

    static int getDefaultCallTimeoutMs();
    static int getDefaultConnectionTimeoutMs();
    static int getDefaultConnectionRetryTimeoutMs();
    // VANTLE_GET_DAEMON_INFO_CALL_TIMEOUT_MS, but never longer than the call time-out.
    static int getDaemonInfoCallTimeoutMs();
    // "No reply to <method> within <N> ms": which wait a reply time-out ended.
    static std::string replyWaitText(const char* method, unsigned timeoutMs);
    // Where VantleRegisterDisconnectCallBack stores the host program's callback.
    static std::atomic<DisconnectCallback>* getDisconnectCB();

private:
    // One connect's course over its passes, and a place it tries
    // (VantleClientConnection.cpp).
    struct Attempt;
    struct Place;
    // What asking the claimants of a contested storage ID came to.
    enum class Contest { CONNECTED, SETTLED, NOBODY };
    // What trying one place came to: the server there checked (the connection up to it, and
    // taken unless the place is a claimant's); a failure that leaves the connect to go on,
    // the connection dropped; not tried (a claimant outside the facility's ranges, or the
    // asking out of time), the connection left as it was; or a claimant's ask cut short by
    // the time left, the connection dropped. A claim not asked or cut short stands.
    enum class Reach { REACHED, FAILED, UNTRIED, CUT_SHORT };

    // The steps of connect, each under the call lock: what holds for the whole connect,
    // the named host's address, the explicit address, the look-up through discovery (and
    // the settling of a contest it meets), the addresses of a description, and the end of a
    // pass that did not connect.
    void beginConnect();
    bool namedHostAddress(Attempt& attempt, std::string& address);
    bool connectExplicit(Attempt& attempt, VantleMulticastClient& discovery,
                         const std::string& address);
    bool connectThroughDiscovery(Attempt& attempt, VantleMulticastClient& discovery,
                                 const std::string& address);
    // Asks the claimants (each once per connect); claims that all answer as one server,
    // alone or with several addresses, are reached (at `named` alone when it is not empty).
    Contest settleContest(Attempt& attempt, VantleMulticastClient& discovery,
                          const VantleMulticastClient::Resolution& contested,
                          const std::string& named);
    // The server `described` describes, at its node port and the addresses the resolver
    // picks from it in turn (or `named` alone when it is not empty), the connection then
    // following the table's `claim`. The connection an ask left up to one of them is used
    // as it is.
    bool connectToAddresses(Attempt& attempt, VantleMulticastClient& discovery,
                            const VantleDaemonInfo& described, const VantleDaemonInfo& claim,
                            const std::string& named);
    // Whether the connect waits for the address of a description, within its time left
    // for the addresses (the place's connect time-out cut to it); a place not waited for
    // counts as a failure that ran out of time.
    bool waitsAt(Attempt& attempt, Place& place);
    // The failure of a pass whose addresses all failed, a wait running out at one: every
    // address tried, and why.
    [[noreturn]] static void throwUnreached(const Attempt& attempt,
                                            const VantleDaemonInfo& described);
    // The end of a pass that did not connect: throws when the connect is over; else, with
    // `waitFor`, true and why the pass failed, for a caller that tells what the wait is for
    // and makes the pause itself when more than one is ahead; else false after the pause.
    bool endPass(Attempt& attempt, std::string* waitFor);
    // connect, which with `waitFor` gives false after a first pass that failed when more
    // than one pause is ahead (endPass).
    bool reach(unsigned connectTimeoutMs, unsigned retryTimeMs, std::string* waitFor);
    // Says that the connect waits, for how long and why (the failure of its first pass).
    void tellWait(const std::string& why, unsigned retryLeftMs) const;
    // The pause between two passes, which a stop ends.
    void pauseUnlessStopped(unsigned ms);
    // discovery.lookUp, whose wait for the first pass a stop ends: it throws the stop. What
    // it does not resolve is told only if the connect fails (throwNotFound).
    bool lookUpStoppably(Attempt& attempt, VantleMulticastClient& discovery,
                         const VantleServerId& wanted, VantleMulticastClient::Resolution& known);
    // Connects to the place, asks who answers there, checks the answer and takes the
    // server: the one way every connect reaches a server, named, found or claimed. The
    // answer lands in `reached`, and a failure's text in `why`. A stop throws; so do a
    // time-out and an answer of another server, except at a claimant, whose silence or
    // other answer is a FAILED, the claim to drop.
    Reach reachNoLock(Attempt& attempt, VantleMulticastClient& discovery, const Place& place,
                      VantleDaemonInfo& reached, std::string& why);
    // Whether the claimant of a contested storage ID answers at its address and port as
    // that server, with its answer in `reached`: reachNoLock within what is left of the
    // time of one ask, the connection left up to it when it does.
    Reach askClaimant(Attempt& attempt, VantleMulticastClient& discovery,
                      const VantleMulticastClient::Claim& claim, VantleDaemonInfo& reached,
                      std::string& why);
    // Tells the table what the server said of itself over this connection, as the claim of
    // `address`; the news this brings about the server is not news to this connection.
    void tellDiscovery(VantleMulticastClient& discovery, const VantleDaemonInfo& reached,
                       const std::string& address);
    // Whether the connection still goes where the table puts its storage ID; asked before
    // a call after news of that storage ID. The call lock is held.
    bool stillWhereTheTablePutsIt();
    // Whether a look-up refused for a contest names claims that are all the one server the
    // connection is with, its place among them.
    bool isClaimedByThisServerAlone(const VantleMulticastClient::Resolution& contested) const;

    // The reply of "GetDaemonInfo" on the connection as it stands, without reconnecting:
    // false (the remote-call client telling why) when the call fails. The call lock is
    // held. The reply is waited for the description's time-out, or `timeoutMs` when it is
    // not 0.
    bool fetchDescriptionNoLock(VantleDaemonInfo& out, unsigned timeoutMs = 0);
    // Empty when the description `reached` at address:port is of the server expected:
    // the database and storage ID (when given), and the node port connected to (when
    // `checkedPort` is not 0); otherwise the warning is posted and the failure, which says
    // what answered, returned.
    std::string mismatchNoLock(const char* address, unsigned port, const char* database,
                               const char* storageId, unsigned checkedPort,
                               const VantleDaemonInfo& reached);
    // A fetched description becomes the cached one. The call lock is held.
    void takeDescriptionNoLock(const std::string& reply, VantleDaemonInfo& out);
    // The cached description changes only through these, under its lock.
    void setDescription(const VantleDaemonInfo& info);
    // Fetches the description when it is stale.
    void refreshDaemonInfo();
    // callMethod; with `description`, the reply is a description taken as the cached one
    // (none is asked for when the connect this call made has just fetched it), and `peer`
    // takes the address that gave it.
    void call(const char* method, const char* params, bool waitForReply, std::string& reply,
              unsigned callTimeoutMs, unsigned connectTimeoutMs, unsigned retryTimeMs,
              std::size_t maxReplyLength, VantleDaemonInfo* description, std::string* peer);
    // "Could not connect to <address>:<port> within <N> ms".
    static std::string connectWaitText(const char* address, unsigned port, unsigned timeoutMs);
    // The failure of a server discovery does not know, naming what was looked for.
    std::string notFoundText() const;
    // Tells that the server of the ID was not found, and why (what the pass's look-up did
    // not resolve first), and throws the why.
    [[noreturn]] void throwNotFound(const Attempt& attempt, const std::string& why) const;
    [[noreturn]] void throwRcStopped() const;
    // Calls the disconnect callback, if any, without the call lock.
    void callDisconnectCallback(Vantle::CoMutexGuard& callGuard);
    [[noreturn]] void throwStopped();

    std::vector<ConnectCallback*> _callbacks;
    mutable Vantle::CoMutex _callbackMutex;
    mutable Vantle::CoMutex _callbackRunMutex;
    mutable std::atomic<bool> _callbacksWanted{false};  // a reconnection awaits its callbacks
    mutable Vantle::rcAPI _rc;
    VantleServerId _serverId;
    // The ID names no host but a storage ID: the table says where it goes.
    bool _followsTable = false;
    // The ID's host is a name that did not resolve when the connection was made.
    bool _unresolvedName = false;
    mutable Vantle::CoMutex _namedMutex;
    // Under _namedMutex: the named host's address, and why its name did not resolve, which
    // the first connect reports without asking again.
    std::string _named;
    std::string _namedError;
    // A port beyond any a connection can have, as the ID's text wrote it.
    std::string _portText;
    mutable Vantle::CoMutex _callMutex{true};
    VantleDaemonInfo _info;
    mutable Vantle::CoMutex _infoMutex;
    std::atomic<bool> _stale{true};
    // The address of the connection made last, checked, and the table's claim it went
    // to when it was found through discovery. Under the call lock.
    std::string _peer;
    VantleDaemonInfo _claim;
    // Discovery told something of the storage ID the connection follows: the next call
    // asks the table again first.
    std::atomic<bool> _recheck{false};
    // The connect under way was stopped: a stop since the operation it belongs to began.
    std::atomic<bool> _stopped{false};
    std::atomic<bool> _closed{false};
    std::atomic<unsigned long> _disconnects{0};
    std::atomic<unsigned long> _connectionsMade{0};
    std::atomic<unsigned long> _passesUnanswered{0};
    // Why the connection was closed.
    std::string _stopMessage;
    mutable Vantle::CoMutex _stopMutex;
    // The wait of a connect for its host's name, which a stop ends.
    NamedHost::Waits _lookUps;
    // The pause between two passes of a connect, which a stop ends.
    std::mutex _pauseMutex;
    std::condition_variable _pauseEnded;
    // Under _pauseMutex: the discovery whose first pass a connect waits for, whose
    // waiters a stop wakes (the lock taken after this one).
    VantleMulticastClient* _firstPassWait = nullptr;
    std::unique_ptr<MulticastObserver> _observer;
};

#include "connection/VantleClientConnection.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "CoException.h"
#include "CoIoTcpDescriptor.h"
#include "CoMsgBuilder.h"
#include "CoNetwork.h"
#include "CoNetworkConfig.h"
#include "CoNetworkDispatcher.h"
#include "CoTime.h"
#include "ScopeGuard.h"
#include "StringUtil.h"
#include "Vantle/VantleOS.h"
#include "discovery/VantleLogThrottle.h"
#include "discovery/VantleResolver.h"
#include "discovery/VantleThisHost.h"
#include "envVar.h"
#include "rcAttrStream.h"

using Vantle::CoMutexGuard;
using Vantle::CoNetworkUtil;
using Vantle::EnvVar;
using Vantle::RegEnvVar;

namespace {

EnvVar<int> s_connectionTimeout("VANTLE_CONNECTION_TIMEOUT_MS", 5000);
RegEnvVar<int> s_connectionTimeoutReg(__FILE__, s_connectionTimeout);
EnvVar<int> s_retryTimeout("VANTLE_CONNECTION_RETRY_TIMEOUT_MS", 1000);
RegEnvVar<int> s_retryTimeoutReg(__FILE__, s_retryTimeout);
EnvVar<int> s_callTimeout("VANTLE_DEFAULT_CALL_TIMEOUT_MS", 60000);
RegEnvVar<int> s_callTimeoutReg(__FILE__, s_callTimeout);
EnvVar<int> s_daemonInfoTimeout("VANTLE_GET_DAEMON_INFO_CALL_TIMEOUT_MS", 5000);
RegEnvVar<int> s_daemonInfoTimeoutReg(__FILE__, s_daemonInfoTimeout);
EnvVar<bool> s_useClientIP("VANTLE_USE_CLIENT_IP", false);
RegEnvVar<bool> s_useClientIPReg(__FILE__, s_useClientIP);
EnvVar<bool> s_trace("ZK_VANTLE_TRACE", false);
RegEnvVar<bool> s_traceReg(__FILE__, s_trace);
EnvVar<int> s_networkDebug("VANTLE_NETWORK_DEBUG", 0);
RegEnvVar<int> s_networkDebugReg(__FILE__, s_networkDebug);

std::atomic<VantleClientConnection::DisconnectCallback> s_disconnectCallback{nullptr};

// The connection whose word the table is being told in this thread: its own observer
// skips what that changes.
thread_local const VantleClientConnection* t_telling = nullptr;

// A test aid read at its first use: milliseconds slept, a negative value taken as 0.
int latencyMs(const char* name) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::max(std::atoi(text), 0) : 0;
}

int connectLatencyMs() {
    static const int value = latencyMs("ZK_VANTLE_CONNECT_EXTRA_LATENCY_MSEC");
    return value;
}

int callLatencyMs() {
    static const int value = latencyMs("ZK_VANTLE_CALL_EXTRA_LATENCY_MSEC");
    return value;
}

void simulateLatency(int ms) {
    if (ms <= 0)
        return;
    if (s_trace.getValue())
        CO_MSG_DEBUG("Simulating extra latency of %d ms", ms);
    Vantle::CoTime::sleepMs(ms);
}

std::string networkErrorText(CoNetworkUtil::NetworkError error) {
    return CoNetworkUtil::strerror(error);
}

void listInterfaces(Vantle::CoNetworkDispatcher::Type type) {
    using Vantle::CoNetworkInterface;
    std::vector<CoNetworkInterface> interfaces;
    const char* kind = Vantle::CoNetworkDispatcher::getTypeStr(type);
    if (!Vantle::CoNetworkDispatcher::getInterfaces(interfaces, type)) {
        CO_MSG_ERROR("Could not retrieve %s interfaces", kind);
        return;
    }
    CO_MSG_DEBUG("Local %s interfaces", kind);
    int name = 0;
    int display = 0;
    int address = 0;
    for (const CoNetworkInterface& i : interfaces) {
        name = std::max(name, static_cast<int>(std::strlen(i.getName())));
        display = std::max(display, static_cast<int>(std::strlen(i.getDisplayName())));
        address = std::max(address, static_cast<int>(std::strlen(i.getIP())));
    }
    for (const CoNetworkInterface& i : interfaces) {
        CO_MSG_DEBUG("  (%-*s) %-*s [%5d Mb/s]  %-*s  [%s]", name, i.getName(), display,
                     i.getDisplayName(), static_cast<int>(i.getThroughput()), address, i.getIP(),
                     CoNetworkInterface::getAttributesStr(i.getAttributes()).c_str());
    }
}

// The failure of a host name that the name service does not know (or could not be asked
// about): it has done its own retrying by then.
std::string unresolvedText(const char* host, const std::string& why) {
    return std::string("Cannot resolve host name '") + host + "': " + why;
}

// A connection that failed because this host has no route to that network: no later
// attempt finds one.
bool isLastingConnectFailure(const std::string& error) {
    return error == Vantle::StringUtil::errnoText(ENETUNREACH);
}

// A database the server left empty is the default one.
const char* databaseOf(const VantleDaemonInfo& info) {
    return info.getDatabase()[0] != '\0' ? info.getDatabase() : VantleServerId::kDefaultDatabase;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Settings and the disconnect callback

int VantleClientConnection::getDefaultCallTimeoutMs() {
    return std::max(s_callTimeout.getValue(), 0);
}

int VantleClientConnection::getDefaultConnectionTimeoutMs() {
    return std::max(s_connectionTimeout.getValue(), 0);
}

int VantleClientConnection::getDefaultConnectionRetryTimeoutMs() {
    return std::max(s_retryTimeout.getValue(), 0);
}

int VantleClientConnection::getDaemonInfoCallTimeoutMs() {
    // The description is fetched for a call, which is not to wait longer than calls do.
    return std::min(std::max(s_daemonInfoTimeout.getValue(), 0), getDefaultCallTimeoutMs());
}

std::string VantleClientConnection::replyWaitText(const char* method, unsigned timeoutMs) {
    return std::string("No reply to ") + method + " within " + std::to_string(timeoutMs) + " ms";
}

std::atomic<VantleClientConnection::DisconnectCallback>* VantleClientConnection::getDisconnectCB() {
    return &s_disconnectCallback;
}

void VantleClientConnection::MulticastObserver::notify(Event /*event*/,
                                                       const VantleDaemonInfo& info) {
    VantleClientConnection& connection = *_connection;
    // What this connection told the table itself comes back here: it holds that word.
    if (t_telling == &connection)
        return;
    if (connection._followsTable) {
        // Any change of the storage ID's claims (a rival, a withdrawal, a move) may put it
        // elsewhere: the next call asks the table before it sends anything.
        if (connection._serverId.storageId == info.getStorageId()) {
            connection._stale = true;
            connection._recheck = true;
        }
        return;
    }
    if (connection.isDescribedBy(info))
        connection._stale = true;
}

bool VantleClientConnection::isDescribedBy(const VantleDaemonInfo& info) const {
    if (!_unresolvedName)
        return info.isSameServer(_serverId);
    // The ID still holds a name, which is not looked up again here (the discovery thread
    // would wait for the name service): its address, once a connect found it, is.
    VantleServerId named(_serverId);
    {
        CoMutexGuard guard(_namedMutex);
        if (_named.empty())
            return false;
        named.setIPAddr(_named.c_str());
    }
    return info.isSameServer(named);
}

// ---------------------------------------------------------------------------------------
// Life

VantleClientConnection::VantleClientConnection(const VantleServerId& id)
    : VantleClientConnection(id, NamedHost::of(id)) {}

VantleClientConnection::VantleClientConnection(const VantleServerId& id, const NamedHost& host)
    : _rc(kClientVersion, 4), _serverId(id), _named(host.address), _namedError(host.error) {
    // A port no connection can have is told as it was written: the parse keeps a number
    // beyond int at the int's bound.
    if (id.getPort() < 0 || id.getPort() > 65535) {
        const char* text = id.getId();
        const char* colon = std::strrchr(text, VantleServerId::separator);
        _portText = colon != nullptr ? colon + 1 : std::to_string(id.getPort());
    }
    if (_serverId.storageId.isEmpty()) {
        if (_serverId.getDB()[0] == '\0' && _serverId.getPort() == 0)
            _serverId.setDB(VantleServerId::kDefaultDatabase);
        if (std::isalpha(static_cast<unsigned char>(_serverId.getIPAddr()[0])) &&
            !host.address.empty())
            _serverId.setIPAddr(host.address.c_str());
    }
    _followsTable = _serverId.getIPAddr()[0] == '\0' && !_serverId.storageId.isEmpty();
    _unresolvedName =
        std::isalpha(static_cast<unsigned char>(_serverId.getIPAddr()[0])) && host.address.empty();
    // Its text is cached on first use: made now, before other threads read the ID.
    _serverId.getId();
    _info.setDatabase(_serverId.getDB());
    _info.setMetadataIP(0, _serverId.getIPAddr());
    _info.setStorageId(_serverId.storageId.c_str());
    _info.setNodePort(_serverId.getPort());
    _observer = std::make_unique<MulticastObserver>(this);
    VantleMulticastClient::addObserver(_observer.get());
}

VantleClientConnection::~VantleClientConnection() {
    VantleMulticastClient::removeObserver(_observer.get());
}

std::string VantleClientConnection::getNamedAddress() const {
    CoMutexGuard guard(_namedMutex);
    return _named;
}

VantleClientConnection::NamedHost VantleClientConnection::getNamedHost() const {
    NamedHost host;
    host.address = getNamedAddress();
    return host;
}

bool VantleClientConnection::serves(const VantleServerId& id, const NamedHost& host) const {
    if (id.getIPAddr()[0] == '\0') {
        // A storage ID goes where the table puts it now, which a connection to where a
        // user named a server does not follow: it is served by one found through discovery.
        if (!_followsTable)
            return false;
        CoMutexGuard guard(_infoMutex);
        return _info.isSameServer(id);
    }
    // A name that did not resolve gets a connection of its own, which says why.
    if (host.address.empty() || host.address != getNamedAddress())
        return false;
    CoMutexGuard guard(_infoMutex);
    // The port named is the one the connection reaches; without one, discovery tells it
    // for the host, which a connection to a port named (a forward, say) does not answer.
    if (id.getPort() != 0) {
        const int reached = _serverId.getPort() != 0 ? _serverId.getPort() : _info.getNodePort();
        if (id.getPort() != reached)
            return false;
    } else if (_serverId.getPort() != 0) {
        return false;
    }
    const char* database =
        id.getDB()[0] != '\0' || id.getPort() != 0 ? id.getDB() : VantleServerId::kDefaultDatabase;
    if (database[0] != '\0' && std::strcmp(database, databaseOf(_info)) != 0)
        return false;
    return id.storageId.isEmpty() || id.storageId == _info.getStorageId();
}

// ---------------------------------------------------------------------------------------
// The description

void VantleClientConnection::setDescription(const VantleDaemonInfo& info) {
    CoMutexGuard guard(_infoMutex);
    _info = info;
}

VantleDaemonInfo VantleClientConnection::getDaemonInfo(bool cachedOnly) {
    if (!cachedOnly)
        refreshDaemonInfo();
    return getCachedDaemonInfo();
}

void VantleClientConnection::refreshDaemonInfo() {
    if (_stale) {
        std::string reply;
        VantleDaemonInfo fetched;
        std::string peer;
        call("GetDaemonInfo", "\"\"", true, reply,
             static_cast<unsigned>(getDaemonInfoCallTimeoutMs()),
             static_cast<unsigned>(getDefaultConnectionTimeoutMs()),
             static_cast<unsigned>(getDefaultConnectionRetryTimeoutMs()), kMaxDaemonInfoLength,
             &fetched, &peer);
        // The server's word about itself, as the claim of the address that gave it.
        if (const VantleMulticastClient::Ref discovery = VantleMulticastClient::existing())
            tellDiscovery(*discovery, fetched, peer);
    }
}

VantleDaemonInfo VantleClientConnection::getCachedDaemonInfo() const {
    CoMutexGuard guard(_infoMutex);
    return _info;
}

bool VantleClientConnection::fetchDescriptionNoLock(VantleDaemonInfo& out, unsigned timeoutMs) {
    std::string reply;
    _rc.setMaxReplyLength(kMaxDaemonInfoLength);
    const bool ok =
        _rc.call(0, "GetDaemonInfo", "\"\"", true, reply,
                 timeoutMs != 0 ? timeoutMs : static_cast<unsigned>(getDaemonInfoCallTimeoutMs()));
    _rc.setMaxReplyLength(Vantle::rcMaxLineLength);
    if (ok)
        out = VantleDaemonInfo(Vantle::rcAttrStream(reply));
    return ok;
}

std::string VantleClientConnection::mismatchNoLock(const char* address, unsigned port,
                                                   const char* database, const char* storageId,
                                                   unsigned checkedPort,
                                                   const VantleDaemonInfo& reached) {
    const bool otherDatabase =
        database[0] != '\0' && std::strcmp(database, databaseOf(reached)) != 0;
    const bool otherStorage =
        storageId[0] != '\0' && std::strcmp(storageId, reached.getStorageId()) != 0;
    const unsigned reachedPort = reached.nodePortOrDefault();
    const bool otherPort = checkedPort != 0 && reachedPort != checkedPort;
    if (!otherDatabase && !otherStorage && !otherPort)
        return std::string();
    const std::string aborted = networkErrorText(CoNetworkUtil::CONNECTION_ABORTED);
    CO_MSG_WARN("Mismatching server information [%s:%u] [%s vs %s] [%s vs %s]: %s.", address, port,
                database, reached.getDatabase(), storageId, reached.getStorageId(),
                aborted.c_str());
    // Outside text: escaped, so that a server cannot write to a terminal through it.
    auto shown = [](const char* text) {
        return VantleLogThrottle::escape(text, std::strlen(text), 128);
    };
    std::string what = "The server at " + std::string(address) + ":" + std::to_string(port);
    if (otherStorage)
        what += " is '" + shown(reached.getStorageId()) + "', not '" + shown(storageId) + "'";
    else if (otherDatabase)
        what +=
            " serves database '" + shown(databaseOf(reached)) + "', not '" + shown(database) + "'";
    else
        what += " names node port " + std::to_string(reachedPort) + ", not " + std::to_string(port);
    return what;
}

void VantleClientConnection::takeDescriptionNoLock(const std::string& reply,
                                                   VantleDaemonInfo& out) {
    out = VantleDaemonInfo(Vantle::rcAttrStream(reply));
    setDescription(out);
    _stale = false;
}

// ---------------------------------------------------------------------------------------
// Connecting

std::string VantleClientConnection::connectWaitText(const char* address, unsigned port,
                                                    unsigned timeoutMs) {
    return std::string("Could not connect to ") + address + ":" + std::to_string(port) +
           " within " + std::to_string(timeoutMs) + " ms";
}

std::string VantleClientConnection::notFoundText() const {
    // A storage ID says itself what was looked for; otherwise the host and the database
    // do, the text after the colon being taken for a database when it is no number.
    if (!_serverId.storageId.isEmpty())
        return kNotFoundText;
    std::string text = std::string(kNotFoundText) + ": no server of database '" +
                       _serverId.getDB() + "' on '" + _serverId.getIPAddr() + "'";
    if (std::strcmp(_serverId.getDB(), VantleServerId::kDefaultDatabase) != 0)
        text += " (what follows the ':' names a database, or else a port number)";
    return text;
}

void VantleClientConnection::throwRcStopped() const {
    // The stop may have come after the operation succeeded: its reason is in the stop
    // message, not in the last error.
    const std::string message = _rc.getStopMessage();
    CO_THROW(message.c_str());
}

void VantleClientConnection::throwStopped() {
    // A closed connection says why it was closed; a stopped one what the last stop said.
    std::string message;
    if (_closed) {
        CoMutexGuard guard(_stopMutex);
        message = _stopMessage;
    } else {
        message = _rc.getStopMessage();
    }
    if (message.empty())
        message = networkErrorText(CoNetworkUtil::CONNECTION_ABORTED);
    CO_THROW(message.c_str());
}

// What one connect carries from pass to pass, and what each pass found.
struct VantleClientConnection::Attempt {
    Attempt(unsigned connectTimeout, unsigned retryTime)
        : connectTimeoutMs(connectTimeout), retryLeftMs(retryTime) {}

    void startPass() {
        tried = found = lasting = timedOut = unresolved = false;
        failed.clear();
    }
    // What went wrong first is what the caller is told, rather than a text that names no
    // cause.
    void noteFailure(const std::string& text) {
        if (firstError.empty())
            firstError = text;
    }

    // A claimant of a contested storage ID that this connect asked, at its address and
    // port, and what it answered when it answered as that server.
    struct Asked {
        std::string claimant;
        unsigned port;
        bool answers;
        VantleDaemonInfo answer;

        // Whether the two answers are one server's, with an address on each claimant's
        // network: alike in storage ID and database, host UUID and node and frame ports, each
        // naming the other's claimant among its addresses. One claimant answers for every
        // claim it makes.
        bool isSameServerAs(const Asked& other) const {
            if (this == &other)
                return true;
            const VantleDaemonInfo& a = answer;
            const VantleDaemonInfo& b = other.answer;
            return a.hasStorageIdOf(b) && std::strcmp(databaseOf(a), databaseOf(b)) == 0 &&
                   std::strcmp(a.getHostUUID(), b.getHostUUID()) == 0 &&
                   a.nodePortOrDefault() == b.nodePortOrDefault() &&
                   a.getFramePort() == b.getFramePort() && a.listsAddress(other.claimant.c_str()) &&
                   b.listsAddress(claimant.c_str());
        }
    };
    const Asked* askedOf(const std::string& claimant, unsigned port) const {
        for (const Asked& made : asked) {
            if (made.claimant == claimant && made.port == port)
                return &made;
        }
        return nullptr;
    }

    // Where an address of a description is, and why it failed there.
    struct Failure {
        std::string place;
        std::string why;
    };
    const Failure* silentAt(const std::string& place) const {
        for (const Failure& made : silent) {
            if (made.place == place)
                return &made;
        }
        return nullptr;
    }

    const unsigned connectTimeoutMs;
    unsigned retryLeftMs;
    std::string firstError;
    // The addresses of descriptions this pass tried, and why each failed, in turn; whether
    // a wait ran out at one of them (or time ran out before one), which ends the connect
    // once the others were tried: another pass would wait as long again.
    std::vector<Failure> failed;
    bool timedOut = false;
    // The pass's last look-up through discovery resolved nothing: what it looked for, and
    // what it found instead (a contest).
    bool unresolved = false;
    VantleServerId unresolvedId;
    VantleMulticastClient::Resolution unresolvedAs;
    // The places where a wait of this connect ran out: it does not wait there again.
    std::vector<Failure> silent;
    // When the trying of a description's addresses ends: one connect time-out and the
    // retry time after the first (what a connect waiting for its server may take), so that
    // a time-out at one address leaves time for the others.
    std::chrono::steady_clock::time_point addressesEnd{};
    // The pass tried an address; discovery knew the server; the pass met a failure that no
    // later pass can mend (a host name the name service does not know, a network without
    // a route), which ends the connect at once unless discovery knows the server.
    bool tried = false;
    bool found = false;
    bool lasting = false;
    // The claimants this connect asked (kept in place as more are added): none is asked
    // twice, whatever claims it makes; and the one whose ask left the connection up to it.
    std::deque<Asked> asked;
    const Asked* upTo = nullptr;
    // When the asking ends (see kMaxClaimsAsked); set by the first ask.
    std::chrono::steady_clock::time_point askingEnds{};
};

// A place a connect tries: an address and port, what must answer there, and how the
// messages name it.
struct VantleClientConnection::Place {
    enum Kind {
        NAMED,     // the address the user named, at the port named
        FOUND,     // an address of a description discovery gives, at its node port
        CLAIMANT,  // the claimant of a contested storage ID, asked who it is
    };
    Kind kind = NAMED;
    std::string address;
    unsigned port = 0;
    // How the messages name it, and the host the failure of its connect's wait names (what
    // the user wrote, for a named host).
    std::string shown;
    std::string host;
    // What must answer there: the database and storage ID when not empty, and the node port
    // connected to when checkPort (a port named may be a forward's, with another number).
    std::string database;
    std::string storageId;
    bool checkPort = false;
    // How long its connect and its description are waited for; `limited` when the time
    // left of the asking cut them, which runs out at `ends`.
    unsigned connectMs = 0;
    unsigned describeMs = 0;
    bool limited = false;
    std::chrono::steady_clock::time_point ends{};
    // Once checked: the table's description the connection follows (none for a named
    // host: the server's answer is its claim), and whether the named host goes first among
    // the addresses kept.
    const VantleDaemonInfo* claim = nullptr;
    bool prependNamedHost = false;
    // What it answered, when an ask left the connection up to it.
    const VantleDaemonInfo* answered = nullptr;
};

void VantleClientConnection::throwNotFound(const Attempt& attempt, const std::string& why) const {
    // What the pass's look-up did not resolve is told once, as the connect gives up: not
    // at each pass, nor when a later one reaches the server.
    if (attempt.unresolved)
        VantleMulticastClient::tellUnresolved(attempt.unresolvedId, attempt.unresolvedAs);
    CO_MSG_WARN("Server not found [%s:%u] [%s] [%s]: %s.", _serverId.getIPAddr(),
                static_cast<unsigned>(_serverId.getPort()), _serverId.getDB(),
                _serverId.storageId.c_str(), why.c_str());
    CO_THROW(why.c_str());
}

void VantleClientConnection::connect(unsigned connectTimeoutMs, unsigned retryTimeMs) {
    reach(connectTimeoutMs, retryTimeMs, nullptr);
}

bool VantleClientConnection::reach(unsigned connectTimeoutMs, unsigned retryTimeMs,
                                   std::string* waitFor) {
    const Vantle::CoMsg::Hold hold;
    CoMutexGuard callGuard(_callMutex);
    // Begun before the closed flag is tested: a close that comes after the test reaches
    // the attempt in progress, and every later one, not only the pause between passes.
    Vantle::rcAPI::Operation operation(_rc);
    beginConnect();
    // Held for the whole connect: a last VantleClientUninit meanwhile stops discovery but
    // cannot take it away from under this call.
    const VantleMulticastClient::Ref discovery = VantleMulticastClient::acquire();
    Attempt attempt(connectTimeoutMs, retryTimeMs);
    for (;;) {
        attempt.startPass();
        // A named host is where every connection goes, whatever discovery says of it: at a
        // port named, the connection made there is the one used; without one, discovery
        // tells the port. A storage ID alone goes where discovery's table puts it.
        std::string address;
        if (_serverId.getIPAddr()[0] == '\0') {
            if (connectThroughDiscovery(attempt, *discovery, address))
                return true;
        } else if (namedHostAddress(attempt, address)) {
            if (_serverId.getPort() != 0 ? connectExplicit(attempt, *discovery, address)
                                         : connectThroughDiscovery(attempt, *discovery, address))
                return true;
        }
        if (endPass(attempt, waitFor))
            return false;
    }
}

void VantleClientConnection::beginConnect() {
    _stale = true;
    _peer.clear();
    // The look-up this connect makes answers the news of the storage ID that came so far.
    _recheck = false;
    // A stop made before the operation this connect belongs to began (the call that makes
    // it, or a caller's whole operation) is forgotten; one made since, before this connect
    // or during it, stops it. Cleared first: a stop is counted by the remote-call client
    // before it sets the flag. A closed connection stays stopped (its flag is set before
    // its stop, so a close that comes after this test is not lost).
    _stopped = false;
    if (_rc.stopRequested())
        _stopped = true;
    if (_closed)
        throwStopped();

    if (s_networkDebug.getValue() > 0) {
        for (auto type : {Vantle::CoNetworkDispatcher::METADATA, Vantle::CoNetworkDispatcher::DATA,
                          Vantle::CoNetworkDispatcher::MULTICAST})
            listInterfaces(type);
        CO_MSG_DEBUG("%s", Vantle::CoNetworkConfig::getInstance().getIPRangeFiltersInfo().c_str());
    }

    // A port no connection can have is not a server to look for (and, cut to 16 bits,
    // would name another one).
    if (_serverId.getPort() < 0 || _serverId.getPort() > 65535)
        CO_THROW(Vantle::CoIoTcpDescriptor::invalidPortText(_portText).c_str());
    // Nothing in discovery's table can match an ID that names no host and no storage ID.
    if (_serverId.getIPAddr()[0] == '\0' && _serverId.storageId.isEmpty())
        CO_THROW(kNoHostText);
}

bool VantleClientConnection::namedHostAddress(Attempt& attempt, std::string& address) {
    std::string error;
    {
        CoMutexGuard guard(_namedMutex);
        address = _named;
        // The look-up made with the connection (the pool's key's) is this connect's own: its
        // failure is told, not asked again. Later connects ask again.
        error.swap(_namedError);
    }
    if (address.empty() && error.empty()) {
        // A name that did not resolve before: the name service may answer now. Asked once
        // per connect, as its failure ends the connect.
        const NamedHost again = NamedHost::of(_serverId, _lookUps, [this](std::string& why) {
            const bool stopped = _stopped.load() || _rc.stopRequested();
            if (stopped)
                why = _rc.getStopMessage();
            return stopped;
        });
        address = again.address;
        error = again.error;
        if (!address.empty()) {
            CoMutexGuard guard(_namedMutex);
            _named = address;
        }
    }
    if (!address.empty())
        return true;
    // The name service has done its own retrying: no later pass asks it again.
    attempt.noteFailure(unresolvedText(_serverId.getIPAddr(), error));
    attempt.lasting = true;
    return false;
}

VantleClientConnection::Reach VantleClientConnection::reachNoLock(Attempt& attempt,
                                                                  VantleMulticastClient& discovery,
                                                                  const Place& place,
                                                                  VantleDaemonInfo& reached,
                                                                  std::string& why) {
    const char* address = place.address.c_str();
    const char* shown = place.shown.c_str();
    const bool claimant = place.kind == Place::CLAIMANT;
    if (place.answered != nullptr) {
        reached = *place.answered;
        CO_MSG_NOTICE("Connected to server %s.", shown);
    } else {
        attempt.upTo = nullptr;
        if (place.kind == Place::FOUND)
            CO_MSG_DEBUG("Connecting to server %s.", shown);
        else if (claimant)
            CO_MSG_DEBUG("Asking %s whether it is storage ID '%s'.", shown,
                         place.storageId.c_str());
        if (!claimant)
            simulateLatency(connectLatencyMs());
        const bool connected = _rc.connect(address, static_cast<int>(place.port), place.connectMs);
        if (connected && place.kind == Place::NAMED)
            CO_MSG_NOTICE("Connected to server %s [%s] [%s].", shown, place.database.c_str(),
                          place.storageId.c_str());
        else if (connected && place.kind == Place::FOUND)
            CO_MSG_NOTICE("Connected to server %s.", shown);
        // Who answered is asked on this connection as it stands, before anything else is
        // sent: a server that drops the request costs this place, never a reconnection from
        // inside the connect. The answer is the description the caller would fetch next.
        if (!connected || !fetchDescriptionNoLock(reached, place.describeMs)) {
            // A stop is the caller's, not the place's failure (the exit ends discovery's
            // unfinished daemon-list fetch so): nothing to warn of.
            if (_rc.wasStopped())
                throwRcStopped();
            why = _rc.getLastError();
            const bool timedOut = _rc.hasTimedOut();
            if (connected)
                _rc.disconnect();
            // Which wait ran out, and where: this connect does not wait there again.
            const std::string at = place.address + ":" + std::to_string(place.port);
            const std::string waited =
                !timedOut
                    ? std::string()
                    : (connected
                           ? replyWaitText("GetDaemonInfo", place.describeMs)
                           : connectWaitText(place.host.c_str(), place.port, place.connectMs)) +
                          ": " + why;
            // A claimant that does not answer within the time left is not known to be
            // silent: its claim stays.
            if (claimant) {
                if (place.limited && std::chrono::steady_clock::now() >= place.ends)
                    return Reach::CUT_SHORT;
                if (timedOut)
                    attempt.silent.push_back({at, waited});
                return Reach::FAILED;
            }
            // An address of a description is told of whatever failed there; a named host's
            // failure is the connect's own, told as it ends, unless its description, not its
            // connection, failed other than by a time-out (which its failure names).
            if (place.kind == Place::FOUND || (connected && !timedOut)) {
                if (connected)
                    CO_MSG_WARN("Could not get the description of server %s: %s.", shown,
                                why.c_str());
                else
                    CO_MSG_WARN("Could not connect to server %s: %s.", shown, why.c_str());
            }
            // A wait that ran out at the place named ends the connect, saying which: the next
            // pass would wait as long. At an address of a description the server's other
            // addresses are tried first (one may be on a network that filters it).
            if (timedOut) {
                if (place.kind != Place::FOUND)
                    CO_THROW(waited.c_str());
                attempt.silent.push_back({at, waited});
                attempt.failed.push_back({at, waited});
                attempt.timedOut = true;
                return Reach::FAILED;
            }
            if (place.kind == Place::FOUND)
                attempt.failed.push_back({at, why});
            attempt.noteFailure(why);
            attempt.tried = true;
            if (!connected && place.kind == Place::FOUND)
                VantleResolver::flagInaccessibleIP(address);
            if (!connected && place.kind == Place::NAMED)
                attempt.lasting = place.storageId.empty() && isLastingConnectFailure(why);
            return Reach::FAILED;
        }
    }
    why = mismatchNoLock(address, place.port, place.database.c_str(), place.storageId.c_str(),
                         place.checkPort ? place.port : 0, reached);
    if (!why.empty()) {
        _rc.disconnect();
        attempt.upTo = nullptr;
        if (claimant)
            return Reach::FAILED;
        // What was learned is another server's: the next request asks again.
        _stale = true;
        CO_THROW(why.c_str());
    }
    if (claimant)
        return Reach::REACHED;

    // The connection checked is the one used: its description becomes the cached one and
    // the table hears the server's word.
    if (place.claim != nullptr)
        _claim = *place.claim;
    _peer = place.address;
    // A server answered at the address and port: where the address is this host's, the
    // table's check of the description need not ask the system whether the port is
    // listened on.
    VantleThisHost::reachedListener(address, static_cast<int>(place.port));
    VantleDaemonInfo kept = reached;
    if (place.prependNamedHost)
        kept.prependMetadataIP(_serverId.getIPAddr());
    setDescription(kept);
    _stale = false;
    tellDiscovery(discovery, reached, place.address);
    discovery.connectedTo(place.claim != nullptr ? *place.claim : reached);
    return Reach::REACHED;
}

bool VantleClientConnection::connectExplicit(Attempt& attempt, VantleMulticastClient& discovery,
                                             const std::string& address) {
    const char* host = _serverId.getIPAddr();
    if (!Vantle::CoNetworkConfig::getInstance().isIPInValidRange(address.c_str())) {
        CO_MSG_WARN("Specified IP in server Id [%s] rejected by IP range filtering", host);
        attempt.noteFailure(std::string("Specified IP in server Id [") + host +
                            "] rejected by IP range filtering");
        return false;
    }
    // The user named where the server is, and this connection is the one used: what it
    // answers is checked for the database and storage ID named, not for its node port,
    // which a port forward, a NAT or a container's mapping changes. Nothing is connected
    // where the description names: that would be its word, not the user's.
    Place place;
    place.kind = Place::NAMED;
    place.address = address;
    place.port = static_cast<unsigned>(_serverId.getPort());
    place.host = host;
    place.shown = "[" + place.host + ":" + std::to_string(place.port) + "]";
    place.database = _serverId.getDB();
    place.storageId = _serverId.storageId.c_str();
    place.connectMs = attempt.connectTimeoutMs;
    place.describeMs = static_cast<unsigned>(getDaemonInfoCallTimeoutMs());
    place.prependNamedHost = s_useClientIP.getValue();
    VantleDaemonInfo reached;
    std::string why;
    return reachNoLock(attempt, discovery, place, reached, why) == Reach::REACHED;
}

bool VantleClientConnection::connectThroughDiscovery(Attempt& attempt,
                                                     VantleMulticastClient& discovery,
                                                     const std::string& address) {
    // The server as its description names it (its storage ID), or the named host's
    // address with the database.
    VantleServerId wanted = address.empty() ? getCachedDaemonInfo().getServerId() : _serverId;
    if (!address.empty())
        wanted.setIPAddr(address.c_str());
    VantleMulticastClient::Resolution known;
    bool have = lookUpStoppably(attempt, discovery, wanted, known);
    // Two places claimed for the storage ID: the claimants are asked, and a contest that
    // leaves one server is over. A round that settles nothing new ends it.
    for (std::size_t round = 0; !have && !known.conflict.empty() && round < kMaxClaimsAsked;
         ++round) {
        const Contest outcome = settleContest(attempt, discovery, known, address);
        if (outcome == Contest::CONNECTED)
            return true;
        known = VantleMulticastClient::Resolution();
        if (outcome == Contest::NOBODY)
            break;
        have = lookUpStoppably(attempt, discovery, wanted, known);
    }
    if (!have && !known.conflict.empty())
        throwNotFound(attempt, known.conflict);
    if (!have)
        return false;
    attempt.found = true;
    if (connectToAddresses(attempt, discovery, known.info, known.info, address))
        return true;
    // A named address is the user's word, not discovery's: its entry stays.
    if (address.empty()) {
        discovery.remove(known.info);
        discovery.find(known.info.getStorageId());
    }
    return false;
}

bool VantleClientConnection::connectToAddresses(Attempt& attempt, VantleMulticastClient& discovery,
                                                const VantleDaemonInfo& described,
                                                const VantleDaemonInfo& claim,
                                                const std::string& named) {
    setDescription(described);
    const unsigned nodePort = described.nodePortOrDefault();
    VantleResolver resolver(described);
    for (unsigned i = 0;; ++i) {
        const char* next = named.empty() ? resolver.getIP(VantleResolver::METADATA, i)
                                         : (i == 0 ? named.c_str() : "");
        if (next[0] == '\0') {
            if (attempt.timedOut)
                throwUnreached(attempt, described);
            return false;
        }
        // Found through discovery, the port is the description's: a server there that
        // names another one is not the server described. The address may be another
        // server's now, or have been another's word all along.
        Place place;
        place.kind = Place::FOUND;
        place.address = next;
        place.port = nodePort;
        place.host = next;
        place.shown = std::string("'") + described.getDisplayName() + "' / '" +
                      described.getStorageId() + "' using '" + next + ":" +
                      std::to_string(nodePort) + "'";
        place.database = described.getDatabase();
        place.storageId = described.getStorageId();
        place.checkPort = true;
        place.connectMs = attempt.connectTimeoutMs;
        place.describeMs = static_cast<unsigned>(getDaemonInfoCallTimeoutMs());
        place.claim = &claim;
        place.prependNamedHost = s_useClientIP.getValue() && !named.empty();
        const Attempt::Asked* up = attempt.upTo;
        if (up != nullptr && up->claimant == place.address && up->port == nodePort &&
            _rc.isConnected(false))
            place.answered = &up->answer;
        if (place.answered == nullptr && !waitsAt(attempt, place))
            continue;
        VantleDaemonInfo reached;
        std::string why;
        if (reachNoLock(attempt, discovery, place, reached, why) == Reach::REACHED)
            return true;
    }
}

bool VantleClientConnection::waitsAt(Attempt& attempt, Place& place) {
    const std::string at = place.address + ":" + std::to_string(place.port);
    // Where a wait of this connect ran out already (its claimant was asked), it is not
    // waited for again.
    if (const Attempt::Failure* silent = attempt.silentAt(at)) {
        attempt.failed.push_back(*silent);
        attempt.timedOut = true;
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (attempt.addressesEnd == std::chrono::steady_clock::time_point{})
        attempt.addressesEnd =
            now + std::chrono::milliseconds(static_cast<long long>(attempt.connectTimeoutMs) +
                                            attempt.retryLeftMs);
    const long long leftMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(attempt.addressesEnd - now).count();
    if (leftMs <= 0) {
        attempt.failed.push_back({at, "not tried, the time of the connect was used up"});
        attempt.timedOut = true;
        return false;
    }
    place.connectMs = std::min(place.connectMs, static_cast<unsigned>(leftMs));
    return true;
}

void VantleClientConnection::throwUnreached(const Attempt& attempt,
                                            const VantleDaemonInfo& described) {
    // One address: its failure says where, and which wait ran out.
    std::string text;
    if (attempt.failed.size() == 1) {
        text = attempt.failed.front().why;
    } else {
        text = std::string("Could not reach server '") + described.getDisplayName() + "' / '" +
               described.getStorageId() + "' at any of its addresses: ";
        for (std::size_t i = 0; i < attempt.failed.size(); ++i) {
            if (i != 0)
                text += "; ";
            text += attempt.failed[i].place + ": " + attempt.failed[i].why;
        }
    }
    CO_THROW(text.c_str());
}

VantleClientConnection::Contest VantleClientConnection::settleContest(
    Attempt& attempt, VantleMulticastClient& discovery,
    const VantleMulticastClient::Resolution& contested, const std::string& named) {
    using Claim = VantleMulticastClient::Claim;
    using Asked = Attempt::Asked;
    // The claims that stand, each with its claimant's answer (none: not asked, or its ask
    // cut short). The claims heard of longest ago first: a server that moved is asked
    // where it was before where it is, so that the connection left up is the one that
    // answers.
    std::vector<std::pair<const Claim*, const Asked*>> live;
    for (const Claim& claim : contested.claims) {
        const unsigned port = claim.info.nodePortOrDefault();
        const Asked* asked = attempt.askedOf(claim.claimant, port);
        if (asked == nullptr && attempt.asked.size() < kMaxClaimsAsked) {
            VantleDaemonInfo answer;
            std::string why;
            const Reach reach = askClaimant(attempt, discovery, claim, answer, why);
            // A claim not asked, or cut short, stands and may be asked by a later connect.
            if (reach == Reach::REACHED || reach == Reach::FAILED) {
                attempt.asked.push_back({claim.claimant, port, reach == Reach::REACHED, answer});
                asked = &attempt.asked.back();
                if (reach == Reach::REACHED)
                    attempt.upTo = asked;
                else
                    CO_MSG_WARN("Dropping the claim of %s:%u to storage ID '%s': %s.",
                                claim.claimant.c_str(), port, _serverId.storageId.c_str(),
                                why.c_str());
            }
        }
        // Claims past the most asked are not told apart from the server: they stay.
        if (asked != nullptr && !asked->answers)
            discovery.dropClaim(claim.info);
        else
            live.emplace_back(&claim, asked);
    }
    if (live.empty())
        return Contest::NOBODY;
    const bool answered = std::all_of(live.begin(), live.end(),
                                      [](const auto& claim) { return claim.second != nullptr; });
    // Every two answers alike, each naming the other's claimant: one server.
    const bool oneServer = answered && std::all_of(live.begin(), live.end(), [&](const auto& a) {
                               return std::all_of(live.begin(), live.end(), [&](const auto& b) {
                                   return a.second->isSameServerAs(*b.second);
                               });
                           });
    if (live.size() >= 2 && !oneServer) {
        const std::string still = discovery.conflictOf(_serverId.storageId.c_str());
        // Withdrawn meanwhile: the table is asked again.
        if (still.empty())
            return Contest::SETTLED;
        _rc.disconnect();
        attempt.upTo = nullptr;
        throwNotFound(attempt, still);
    }
    // The one claim left was not asked: the table, asked again, tells where it is.
    if (!answered) {
        _rc.disconnect();
        attempt.upTo = nullptr;
        return Contest::SETTLED;
    }
    // The claims left are one server's: reached through the addresses of its own answer,
    // as the table would take it, in the resolver's order; the answer of the claimant the
    // connection is up to, when it is one of them, which a server that names first the
    // address it is asked at then keeps.
    auto chosen = std::find_if(live.begin(), live.end(),
                               [&](const auto& claim) { return claim.second == attempt.upTo; });
    if (chosen == live.end())
        chosen = live.begin();
    VantleDaemonInfo described = chosen->second->answer;
    VantleMulticastClient::fixAsTaken(described);
    if (connectToAddresses(attempt, discovery, described, chosen->first->info, named))
        return Contest::CONNECTED;
    return Contest::NOBODY;
}

VantleClientConnection::Reach VantleClientConnection::askClaimant(
    Attempt& attempt, VantleMulticastClient& discovery, const VantleMulticastClient::Claim& claim,
    VantleDaemonInfo& reached, std::string& why) {
    Place place;
    place.kind = Place::CLAIMANT;
    place.address = claim.claimant;
    place.port = claim.info.nodePortOrDefault();
    place.host = place.address;
    place.shown = "'" + place.address + ":" + std::to_string(place.port) + "'";
    place.database = claim.info.getDatabase();
    place.storageId = _serverId.storageId.c_str();
    place.checkPort = true;
    // An address the facility's ranges refuse is not connected to: its claim cannot be
    // dismissed, and the storage ID stays contested.
    if (!Vantle::CoNetworkConfig::getInstance().isIPInValidRange(place.address.c_str()))
        return Reach::UNTRIED;
    // Claimants that accept and never answer, one after the other, cost no more together
    // than one ask.
    const unsigned describeMs = static_cast<unsigned>(getDaemonInfoCallTimeoutMs());
    const auto now = std::chrono::steady_clock::now();
    if (attempt.askingEnds == std::chrono::steady_clock::time_point{})
        attempt.askingEnds =
            now + std::chrono::milliseconds(static_cast<long long>(attempt.connectTimeoutMs) +
                                            describeMs);
    const long long leftMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(attempt.askingEnds - now).count();
    if (leftMs <= 0) {
        CO_MSG_DEBUG("Not asking %s whether it is storage ID '%s': out of time.",
                     place.shown.c_str(), place.storageId.c_str());
        return Reach::UNTRIED;
    }
    const unsigned left = static_cast<unsigned>(leftMs);
    place.connectMs = std::min(attempt.connectTimeoutMs, left);
    place.describeMs = std::min(describeMs, left);
    place.limited = left < attempt.connectTimeoutMs || left < describeMs;
    place.ends = attempt.askingEnds;
    return reachNoLock(attempt, discovery, place, reached, why);
}

void VantleClientConnection::tellDiscovery(VantleMulticastClient& discovery,
                                           const VantleDaemonInfo& reached,
                                           const std::string& address) {
    // The observers are told in this thread, before add returns.
    const VantleClientConnection* outer = t_telling;
    t_telling = this;
    Vantle::ScopeGuard restore([outer] { t_telling = outer; });
    discovery.add(reached, address.c_str(), "GetDaemonInfo");
}

bool VantleClientConnection::lookUpStoppably(Attempt& attempt, VantleMulticastClient& discovery,
                                             const VantleServerId& wanted,
                                             VantleMulticastClient::Resolution& known) {
    // The wait for discovery's first pass is one a stop ends: the stop finds it here.
    {
        std::lock_guard<std::mutex> guard(_pauseMutex);
        _firstPassWait = &discovery;
    }
    Vantle::ScopeGuard forget([this] {
        std::lock_guard<std::mutex> guard(_pauseMutex);
        _firstPassWait = nullptr;
    });
    const bool have = discovery.lookUp(wanted, known, &_stopped, true);
    if (_stopped)
        throwStopped();
    attempt.unresolved = !have;
    if (!have) {
        attempt.unresolvedId = wanted;
        attempt.unresolvedAs = known;
    }
    return have;
}

bool VantleClientConnection::endPass(Attempt& attempt, std::string* waitFor) {
    // A stop asked for during this pass ends it.
    if (_stopped)
        throwStopped();
    ++_passesUnanswered;

    // The first failure met says why.
    std::string text = attempt.firstError;
    if (text.empty() && !attempt.tried && !attempt.found)
        text = notFoundText();
    if (text.empty())
        text = networkErrorText(attempt.tried ? CoNetworkUtil::CONNECTION_REFUSED
                                              : CoNetworkUtil::HOST_UNREACHABLE);
    // Out of time, or known to be out of reach.
    if (attempt.retryLeftMs == 0 || (attempt.lasting && !attempt.found) ||
        VantleResolver::isUnreachableServer(_serverId)) {
        VantleResolver::flagUnreachableServer(_serverId);
        throwNotFound(attempt, text);
    }
    // The caller tells what the wait is for, and then waits, without the call lock.
    if (waitFor != nullptr && attempt.retryLeftMs > kPassPauseMs) {
        *waitFor = text;
        return true;
    }

    // Another pass after a pause, unless a stop came meanwhile: a stop ends the pause at
    // once, so that whoever stops a connection (discovery's stop, which the client API's
    // shutdown and the exit wait for) does not wait for the pause.
    const unsigned pause = std::min(attempt.retryLeftMs, kPassPauseMs);
    pauseUnlessStopped(pause);
    attempt.retryLeftMs -= pause;
    if (_stopped || _rc.stopRequested())
        throwStopped();
    return false;
}

bool VantleClientConnection::stillWhereTheTablePutsIt() {
    const VantleMulticastClient::Ref discovery = VantleMulticastClient::existing();
    // Without discovery nothing says otherwise (the client API's shutdown stops it).
    if (discovery == nullptr)
        return true;
    VantleMulticastClient::Resolution known;
    try {
        if (!discovery->lookUp(_serverId, known))
            return isClaimedByThisServerAlone(known);
    } catch (const Vantle::CoException&) {
        return true;
    }
    return known.info.isSamePlace(_claim);
}

bool VantleClientConnection::isClaimedByThisServerAlone(
    const VantleMulticastClient::Resolution& contested) const {
    // A contest whose claims are alike as the connect required its claimants' answers to
    // be (one server's, each naming the other's claimant), the connection's place among
    // them, is the server the connection is with: a server that announces from each of
    // its addresses keeps its storage ID contested for as long as it lives. A claim of
    // another place, or of another server, still makes the connection leave.
    if (contested.conflict.empty() || contested.claims.size() < 2)
        return false;
    std::vector<Attempt::Asked> claims;
    bool placed = false;
    for (const VantleMulticastClient::Claim& claim : contested.claims) {
        claims.push_back({claim.claimant, static_cast<unsigned>(claim.info.nodePortOrDefault()),
                          true, claim.info});
        placed = placed || claim.info.isSamePlace(_claim);
    }
    return placed && std::all_of(claims.begin(), claims.end(), [&](const Attempt::Asked& a) {
               return std::all_of(claims.begin(), claims.end(),
                                  [&](const Attempt::Asked& b) { return a.isSameServerAs(b); });
           });
}

// ---------------------------------------------------------------------------------------
// Calls

void VantleClientConnection::callDisconnectCallback(CoMutexGuard& callGuard) {
    DisconnectCallback callback = s_disconnectCallback.load();
    if (callback == nullptr)
        return;
    const VantleServerId lost = getCachedDaemonInfo().getServerId();
    callGuard.unlock();
    callback(lost);
    callGuard.lock();
}

void VantleClientConnection::callMethod(const char* method, const char* params, bool waitForReply,
                                        std::string& reply, unsigned callTimeoutMs,
                                        unsigned connectTimeoutMs, unsigned retryTimeMs,
                                        std::size_t maxReplyLength) {
    call(method, params, waitForReply, reply, callTimeoutMs, connectTimeoutMs, retryTimeMs,
         maxReplyLength, nullptr, nullptr);
}

void VantleClientConnection::keepToNamedAddress(VantleDaemonInfo& info) const {
    const std::string named = getNamedAddress();
    if (named.empty())
        return;
    info.resetIPs();
    info.setMetadataIP(0, named.c_str());
    info.setDataIP(0, named.c_str());
    // The node port reached, which a forward may give another number than the server's
    // own: its listener is who the frame port's must be on this host.
    if (_serverId.getPort() != 0)
        info.setNodePort(_serverId.getPort());
}

std::string VantleClientConnection::getPeerAddress() const {
    CoMutexGuard guard(_callMutex);
    return _peer;
}

bool VantleClientConnection::whoTookConnection(Vantle::CoTcpTaker::Taker& out) const {
    CoMutexGuard guard(_callMutex);
    const int socket = _rc.getSocketId();
    if (socket < 0)
        return false;
    // Taken long since: it answered the login and the description.
    Vantle::CoTcpTaker::whoTook(socket, out, {});
    return true;
}

void VantleClientConnection::call(const char* method, const char* params, bool waitForReply,
                                  std::string& reply, unsigned callTimeoutMs,
                                  unsigned connectTimeoutMs, unsigned retryTimeMs,
                                  std::size_t maxReplyLength, VantleDaemonInfo* description,
                                  std::string* peer) {
    const bool trace = s_trace.getValue();
    // One operation of the remote-call client, reconnection and connect callbacks
    // included: a stop made on the way ends the call, one made before it is forgotten.
    Vantle::rcAPI::Operation operation(_rc);
    // A connect that is to wait for its server longer than one pause says once, as the
    // wait begins, what it waits for: its first pass ends the turn, so that what it tells
    // is told before the wait, which the next turn makes with the call lock released.
    unsigned retryLeftMs = retryTimeMs;
    bool waitUntold = retryTimeMs > kPassPauseMs;
    enum class Turn { DONE, AGAIN, WAIT };
    const auto turn = [&](int attempt) -> Turn {
        // What the turn tells, its connect callbacks' messages included, is told once it
        // has ended and both the call lock and the callbacks' are released.
        const Vantle::CoMsg::Hold hold;
        CoMutexGuard callGuard(_callMutex);
        // News of the storage ID since the connection was made: the call goes only where a
        // look-up now would send it, so the connection is made again (or refused) when the
        // table now puts the storage ID elsewhere or finds it contested by another server.
        if (_recheck.exchange(false) && _rc.isConnected(false) && !stillWhereTheTablePutsIt()) {
            CO_MSG_NOTICE("Leaving server '%s' at '%s': discovery has news of storage ID '%s'.",
                          _claim.getDisplayName(), _peer.c_str(), _serverId.storageId.c_str());
            _rc.disconnect();
        }
        if (!_rc.isConnected(false)) {
            std::string waitFor;
            if (!reach(connectTimeoutMs, retryLeftMs, waitUntold ? &waitFor : nullptr)) {
                waitUntold = false;
                tellWait(waitFor, retryLeftMs);
                return Turn::WAIT;
            }
            ++_connectionsMade;
            if (_rc.wasStopped())
                throwRcStopped();
            callGuard.unlock();
            connectCallbacks();
            callGuard.lock();
            // The connect asked the server who it is: that is the description asked for,
            // unless news of the server came since.
            if (description != nullptr && !_stale && _rc.isConnected(false)) {
                *description = getCachedDaemonInfo();
                if (peer != nullptr)
                    *peer = _peer;
                return Turn::DONE;
            }
        }
        if (_closed)
            throwStopped();
        if (trace)
            CO_MSG_DEBUG("Calling %s(%s)", method, params);
        _rc.setMaxReplyLength(maxReplyLength != 0 ? maxReplyLength : Vantle::rcMaxLineLength);
        const bool ok = _rc.call(0, method, params, waitForReply, reply, callTimeoutMs);
        _rc.setMaxReplyLength(Vantle::rcMaxLineLength);
        simulateLatency(callLatencyMs());
        if (trace)
            CO_MSG_DEBUG("Finished %s() -> '%s'", method, reply.c_str());
        if (ok) {
            if (description != nullptr)
                takeDescriptionNoLock(reply, *description);
            if (peer != nullptr)
                *peer = _peer;
            return Turn::DONE;
        }
        // A reply that did not come in time: the server is there but too slow. The
        // remote-call client has already closed the connection, so that the late reply
        // cannot answer another call.
        if (_rc.hasTimedOut()) {
            CO_MSG_ERROR("%s timed-out", method);
            _rc.disconnect();
            callDisconnectCallback(callGuard);
            const std::string text = replyWaitText(method, callTimeoutMs) + ": " + reply;
            CO_THROW(text.c_str());
        }
        // The server refused the call.
        if (_rc.isConnected(true))
            CO_THROW(reply.c_str());
        // Taken first: the callback runs without the call lock, and another thread's call
        // meanwhile sets the flag anew.
        const bool stopped = _rc.wasStopped();
        callDisconnectCallback(callGuard);
        if (stopped || attempt == kCallAttempts)
            CO_THROW(reply.c_str());
        return Turn::AGAIN;
    };
    // The call is made at most twice: a connection found dead is made again once.
    for (int attempt = 1;;) {
        switch (turn(attempt)) {
            case Turn::DONE:
                return;
            case Turn::AGAIN:
                ++attempt;
                break;
            case Turn::WAIT: {
                // The connect's pause between its passes; another thread's call may connect
                // meanwhile, and this one then uses its connection.
                const unsigned pause = std::min(retryLeftMs, kPassPauseMs);
                pauseUnlessStopped(pause);
                retryLeftMs -= pause;
                break;
            }
        }
    }
}

void VantleClientConnection::tellWait(const std::string& why, unsigned retryLeftMs) const {
    CO_MSG_NOTICE("Server [%s:%u] [%s] [%s] not reached: %s. Trying again for up to %u s.",
                  _serverId.getIPAddr(), static_cast<unsigned>(_serverId.getPort()),
                  _serverId.getDB(), _serverId.storageId.c_str(), why.c_str(),
                  (retryLeftMs + 999) / 1000);
}

void VantleClientConnection::pauseUnlessStopped(unsigned ms) {
    std::unique_lock<std::mutex> guard(_pauseMutex);
    _pauseEnded.wait_for(guard, std::chrono::milliseconds(ms),
                         [this] { return _stopped.load() || _rc.stopRequested(); });
}

void VantleClientConnection::connectCallbacks() const {
    // A reconnection while another run is in progress (in another thread, or inside a
    // callback of this one) is not skipped: that run goes round once more, as what it did
    // may have gone with the connection that was lost.
    _callbacksWanted.store(true);
    while (_callbacksWanted.load()) {
        if (!_callbackRunMutex.tryLock())
            return;
        struct Release {
            Vantle::CoMutex& mutex;
            ~Release() { mutex.unlock(); }
        } release{_callbackRunMutex};
        while (_callbacksWanted.exchange(false)) {
            CoMutexGuard guard(_callbackMutex);
            for (ConnectCallback* callback : _callbacks) {
                bool alive;
                {
                    CoMutexGuard callGuard(_callMutex);
                    alive = _rc.isConnected(true);
                }
                if (!alive)
                    break;
                callback->connected();
            }
        }
    }
}

void VantleClientConnection::addConnectCallback(ConnectCallback* callback) {
    CoMutexGuard guard(_callbackMutex);
    _callbacks.push_back(callback);
}

void VantleClientConnection::removeConnectCallback(const ConnectCallback* callback) {
    CoMutexGuard guard(_callbackMutex);
    auto found = std::find(_callbacks.begin(), _callbacks.end(), callback);
    if (found != _callbacks.end())
        _callbacks.erase(found);
}

void VantleClientConnection::disconnect() {
    // What the stop and the close tell is told once the call lock is released: a log
    // callback may call this server, and a connect in another thread holds that lock.
    const Vantle::CoMsg::Hold hold;
    ++_disconnects;
    // Outside the call lock: a call blocked in another thread returns.
    _rc.stop(nullptr);
    CoMutexGuard guard(_callMutex);
    CO_MSG_DEBUG("Forced disconnect");
    _rc.disconnect();
}

bool VantleClientConnection::isConnected() const {
    // Without the call lock: a call in progress in another thread does not hold it up.
    return _rc.isAlive();
}

void VantleClientConnection::stop(const char* message) {
    // Counted first, with its message, by the remote-call client: the operations in
    // progress see it there, also at a connect they begin later (beginConnect).
    _rc.stop(message);
    _stopped = true;
    {
        // Taken so that a pause that has tested the flag and not yet begun to wait is
        // woken too, and so that the discovery whose first pass a connect waits for stays
        // while its waiters are woken.
        std::lock_guard<std::mutex> guard(_pauseMutex);
        if (_firstPassWait != nullptr)
            _firstPassWait->wakeFirstPassWaiters();
    }
    _pauseEnded.notify_all();
    _lookUps.wake();
}

void VantleClientConnection::stop(OperationStop& own, const char* message) {
    _rc.stop(own, message);
    {
        // As stop() does: a pause or a look-up that tested before the request is woken too.
        std::lock_guard<std::mutex> guard(_pauseMutex);
    }
    _pauseEnded.notify_all();
    _lookUps.wake();
}

void VantleClientConnection::close(const char* message) {
    {
        CoMutexGuard guard(_stopMutex);
        _stopMessage = message != nullptr ? message : "";
    }
    _closed = true;
    stop(message);
}

#include "connection/VantleClientConnection.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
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
#include "StringUtil.h"
#include "Vantle/VantleOS.h"
#include "discovery/VantleLogThrottle.h"
#include "discovery/VantleResolver.h"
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

// The numeric address of a host that the constructor could not turn into one (a name
// that did not resolve then), asked again since the name service may answer now; false
// with the resolver's own text (the name is not known, or no name server answered) when
// it still does not.
bool numericHost(const char* host, std::string& address, std::string& error) {
    address = host;
    if (!std::isalpha(static_cast<unsigned char>(host[0])))
        return true;
    try {
        address = Vantle::CoIoTcpDescriptor::getIpAddrFromHostName(host);
        return true;
    } catch (const Vantle::CoException& e) {
        error = e.what();
    } catch (const std::exception& e) {
        error = e.what();
    }
    CO_MSG_WARN("Could not get info on '%s': %s", host, error.c_str());
    return false;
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
    if (info.isSameServer(_connection->_serverId))
        _connection->_stale = true;
}

// ---------------------------------------------------------------------------------------
// Life

VantleClientConnection::VantleClientConnection(const VantleServerId& id)
    : _rc(kClientVersion, 4), _serverId(id) {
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
        if (std::isalpha(static_cast<unsigned char>(_serverId.getIPAddr()[0]))) {
            std::string address;
            if (Vantle::CoIoTcpDescriptor::getIpAddrFromHostName(_serverId.getIPAddr(), address))
                _serverId.setIPAddr(address.c_str());
        }
    }
    // Its text is cached on first use: made now, before other threads read the ID.
    _serverId.getId();
    _named = namedAddress(_serverId);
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
            discovery->add(fetched, peer.c_str(), "GetDaemonInfo");
    }
}

VantleDaemonInfo VantleClientConnection::getCachedDaemonInfo() const {
    CoMutexGuard guard(_infoMutex);
    return _info;
}

bool VantleClientConnection::fetchDescriptionNoLock(VantleDaemonInfo& out) {
    std::string reply;
    _rc.setMaxReplyLength(kMaxDaemonInfoLength);
    const bool ok = _rc.call(0, "GetDaemonInfo", "\"\"", true, reply,
                             static_cast<unsigned>(getDaemonInfoCallTimeoutMs()));
    _rc.setMaxReplyLength(Vantle::rcMaxLineLength);
    if (ok)
        out = VantleDaemonInfo(Vantle::rcAttrStream(reply));
    return ok;
}

void VantleClientConnection::checkIdentityNoLock(const char* address, unsigned port,
                                                 const char* database, const char* storageId,
                                                 const VantleDaemonInfo& reached) {
    const bool otherDatabase =
        database[0] != '\0' && std::strcmp(database, databaseOf(reached)) != 0;
    const bool otherStorage =
        storageId[0] != '\0' && std::strcmp(storageId, reached.getStorageId()) != 0;
    const int reachedPort =
        reached.getNodePort() != 0 ? reached.getNodePort() : VantleDaemonInfo::kDefaultNodePort;
    const bool otherPort = port != 0 && static_cast<unsigned>(reachedPort) != port;
    if (!otherDatabase && !otherStorage && !otherPort)
        return;
    const std::string aborted = networkErrorText(CoNetworkUtil::CONNECTION_ABORTED);
    CO_MSG_WARN("Mismatching server information [%s:%u] [%s vs %s] [%s vs %s]: %s.", address, port,
                database, reached.getDatabase(), storageId, reached.getStorageId(),
                aborted.c_str());
    _rc.disconnect();
    // What was learned is another server's: the next request asks again.
    _stale = true;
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
    CO_THROW(what.c_str());
}

void VantleClientConnection::takeDescriptionNoLock(const std::string& reply,
                                                   VantleDaemonInfo& out) {
    out = VantleDaemonInfo(Vantle::rcAttrStream(reply));
    setDescription(out);
    _stale = false;
}

// ---------------------------------------------------------------------------------------
// Connecting

void VantleClientConnection::throwIfTimedOutOrStopped(const std::string& wait) const {
    if (_rc.wasStopped())
        throwRcStopped();
    if (_rc.hasTimedOut()) {
        const std::string text = wait + ": " + _rc.getLastError();
        CO_THROW(text.c_str());
    }
}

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
    std::string message;
    {
        CoMutexGuard guard(_stopMutex);
        message = _stopMessage;
    }
    if (message.empty())
        message = networkErrorText(CoNetworkUtil::CONNECTION_ABORTED);
    CO_THROW(message.c_str());
}

void VantleClientConnection::connect(unsigned connectTimeoutMs, unsigned retryTimeMs) {
    CoMutexGuard callGuard(_callMutex);
    // Begun before the closed flag is tested: a close that comes after the test reaches
    // the attempt in progress, and every later one, not only the pause between passes.
    Vantle::rcAPI::Operation operation(_rc);
    _stale = true;
    _peer.clear();
    // A stop made before this connect is forgotten, unless the connection was closed (its
    // flag is set before its stop, so a close that comes after this test is not lost).
    _stopped.exchange(false);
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

    // Held for the whole connect: a last VantleClientUninit meanwhile stops discovery but
    // cannot take it away from under this call.
    const VantleMulticastClient::Ref discovery = VantleMulticastClient::acquire();
    Vantle::CoNetworkConfig& config = Vantle::CoNetworkConfig::getInstance();
    const char* host = _serverId.getIPAddr();
    const unsigned port = static_cast<unsigned>(_serverId.getPort());
    const char* database = _serverId.getDB();
    const char* storageId = _serverId.storageId.c_str();
    // Nothing in discovery's table can match an ID that names no host and no storage ID.
    if (host[0] == '\0' && storageId[0] == '\0')
        CO_THROW(kNoHostText);
    unsigned retryLeft = retryTimeMs;
    // What went wrong first is what the caller is told, rather than a text that names
    // no cause.
    std::string firstError;
    auto noteFailure = [&firstError](const std::string& text) {
        if (firstError.empty())
            firstError = text;
    };

    for (;;) {
        bool tried = false;
        bool found = false;
        // A failure that no later pass can mend (a host name the name service does not
        // know, a network without a route), unless discovery knows the server: the
        // connect ends with it at once rather than at the end of its retry time.
        bool lasting = false;
        // A named host is where every connection goes, whatever discovery says of it; one
        // that does not resolve is reached nowhere.
        std::string named;
        bool unresolvable = false;
        if (host[0] != '\0') {
            std::string error;
            if (!numericHost(host, named, error)) {
                noteFailure(unresolvedText(host, error));
                unresolvable = lasting = true;
                tried = port != 0;
            }
        }
        // Who the server is, as the explicit connection learned it.
        VantleDaemonInfo expected;
        bool learned = false;

        // a. The explicit address: it tells who the server is.
        if (!unresolvable && !named.empty() && port != 0) {
            if (!config.isIPInValidRange(host)) {
                CO_MSG_WARN("Specified IP in server Id [%s] rejected by IP range filtering", host);
                noteFailure(std::string("Specified IP in server Id [") + host +
                            "] rejected by IP range filtering");
            } else {
                // Which wait a time-out ended, as the caller is told.
                std::string wait = connectWaitText(host, port, connectTimeoutMs);
                if (_rc.connect(named.c_str(), static_cast<int>(port), connectTimeoutMs)) {
                    CO_MSG_NOTICE("Connected to server [%s:%u] [%s] [%s].", host, port, database,
                                  storageId);
                    VantleMulticastClient::Resolution known;
                    // What discovery knows is believed only as that host's own word; what
                    // others say of the address is asked of the server itself.
                    if (discovery->lookUp(_serverId, known) && known.fromNamedHost) {
                        expected = known.info;
                        checkIdentityNoLock(named.c_str(), port, database, storageId, expected);
                        learned = true;
                    } else {
                        wait = replyWaitText("GetDaemonInfo",
                                             static_cast<unsigned>(getDaemonInfoCallTimeoutMs()));
                        // Asked on this connection as it stands: a server that drops the
                        // request costs this attempt, never a reconnection from inside the
                        // connect.
                        if (fetchDescriptionNoLock(expected)) {
                            // Checked before the table hears of it: a description of
                            // another server, or of another port, is not this server's word.
                            checkIdentityNoLock(named.c_str(), port, database, storageId, expected);
                            learned = true;
                            setDescription(expected);
                            _stale = false;
                            discovery->add(expected, named.c_str(), "GetDaemonInfo");
                        } else if (!_rc.hasTimedOut() && !_rc.wasStopped()) {
                            CO_MSG_WARN("Could not get the description of server [%s:%u]: %s.",
                                        host, port, _rc.getLastError().c_str());
                            noteFailure(_rc.getLastError());
                            _rc.disconnect();
                        }
                    }
                    if (learned) {
                        if (s_useClientIP.getValue())
                            expected.prependMetadataIP(host);
                        setDescription(expected);
                        discovery->connectedTo(expected);
                    }
                } else {
                    noteFailure(_rc.getLastError());
                    lasting = storageId[0] == '\0' && isLastingConnectFailure(_rc.getLastError());
                }
                throwIfTimedOutOrStopped(wait);
                tried = true;
            }
        }

        // b. The server's addresses: the named one alone, or those discovery knows of the
        // server, in the resolver's order. Each connection is checked before it is used.
        if (!unresolvable && (learned || named.empty() || port == 0)) {
            VantleMulticastClient::Resolution known;
            bool have = learned;
            if (learned) {
                known.info = expected;
            } else {
                const VantleServerId wanted =
                    named.empty() ? getCachedDaemonInfo().getServerId() : _serverId;
                have = discovery->lookUp(wanted, known);
                if (!have && !known.conflict.empty()) {
                    // Two servers claim the storage ID: neither is the one asked for.
                    CO_MSG_WARN("Server not found [%s:%u] [%s] [%s]: %s.", host, port, database,
                                storageId, known.conflict.c_str());
                    CO_THROW(known.conflict.c_str());
                }
            }
            if (have) {
                found = true;
                const VantleDaemonInfo& resolved = known.info;
                setDescription(resolved);
                const unsigned nodePort =
                    port != 0 ? port : static_cast<unsigned>(resolved.getNodePort());
                VantleResolver resolver(resolved);
                for (unsigned i = 0;; ++i) {
                    const char* address = named.empty()
                                              ? resolver.getIP(VantleResolver::METADATA, i)
                                              : (i == 0 ? named.c_str() : "");
                    if (address[0] == '\0')
                        break;
                    CO_MSG_DEBUG("Connecting to server '%s' / '%s' using '%s:%u'.",
                                 resolved.getDisplayName(), resolved.getStorageId(), address,
                                 nodePort);
                    simulateLatency(connectLatencyMs());
                    if (!_rc.connect(address, static_cast<int>(nodePort), connectTimeoutMs)) {
                        // A stop is the caller's, not the server's failure (the exit ends
                        // discovery's unfinished daemon-list fetch so): nothing to warn of.
                        if (_rc.wasStopped())
                            throwRcStopped();
                        CO_MSG_WARN("Could not connect to server '%s' / '%s' using '%s:%u': %s.",
                                    resolved.getDisplayName(), resolved.getStorageId(), address,
                                    nodePort, _rc.getLastError().c_str());
                        throwIfTimedOutOrStopped(
                            connectWaitText(address, nodePort, connectTimeoutMs));
                        noteFailure(_rc.getLastError());
                        VantleResolver::flagInaccessibleIP(address);
                        tried = true;
                        continue;
                    }
                    CO_MSG_NOTICE("Connected to server '%s' / '%s' using '%s:%u'.",
                                  resolved.getDisplayName(), resolved.getStorageId(), address,
                                  nodePort);
                    // Who answered is asked before anything else is sent: the address may
                    // be another server's now, or have been another's word all along. The
                    // answer is the description the caller would fetch next.
                    VantleDaemonInfo reached;
                    if (!fetchDescriptionNoLock(reached)) {
                        if (_rc.wasStopped())
                            throwRcStopped();
                        CO_MSG_WARN(
                            "Could not get the description of server '%s' / '%s' using "
                            "'%s:%u': %s.",
                            resolved.getDisplayName(), resolved.getStorageId(), address, nodePort,
                            _rc.getLastError().c_str());
                        throwIfTimedOutOrStopped(replyWaitText(
                            "GetDaemonInfo", static_cast<unsigned>(getDaemonInfoCallTimeoutMs())));
                        noteFailure(_rc.getLastError());
                        _rc.disconnect();
                        tried = true;
                        continue;
                    }
                    checkIdentityNoLock(address, nodePort, resolved.getDatabase(),
                                        resolved.getStorageId(), reached);
                    _peer = address;
                    VantleDaemonInfo kept = reached;
                    if (s_useClientIP.getValue() && !named.empty())
                        kept.prependMetadataIP(host);
                    setDescription(kept);
                    _stale = false;
                    // Told after the description is taken: a change it brings to the
                    // table marks it stale again, and the next request fetches it once
                    // more.
                    discovery->add(reached, address, "GetDaemonInfo");
                    discovery->connectedTo(resolved);
                    return;
                }
                // A named address is the user's word, not discovery's: its entry stays.
                if (named.empty()) {
                    discovery->remove(resolved);
                    discovery->find(resolved.getStorageId());
                }
            }
        }

        // c. A stop asked for during this pass ends it.
        if (_stopped)
            throwStopped();

        // d. Out of time, or known to be out of reach.
        if (retryLeft == 0 || (lasting && !found) ||
            VantleResolver::isUnreachableServer(_serverId)) {
            std::string text = firstError;
            if (text.empty() && !tried && !found)
                text = notFoundText();
            if (text.empty())
                text = networkErrorText(tried ? CoNetworkUtil::CONNECTION_REFUSED
                                              : CoNetworkUtil::HOST_UNREACHABLE);
            CO_MSG_WARN("Server not found [%s:%u] [%s] [%s]: %s.", host, port, database, storageId,
                        text.c_str());
            VantleResolver::flagUnreachableServer(_serverId);
            CO_THROW(text.c_str());
        }

        // e. Another pass after a pause, unless a stop came meanwhile: a stop ends the
        // pause at once, so that whoever stops a connection (discovery's stop, which the
        // client API's shutdown and the exit wait for) does not wait for the pause.
        const unsigned pause = std::min(retryLeft, 1000u);
        {
            std::unique_lock<std::mutex> guard(_pauseMutex);
            _pauseEnded.wait_for(guard, std::chrono::milliseconds(pause),
                                 [this] { return _stopped.load(); });
        }
        retryLeft -= pause;
        if (_stopped)
            throwStopped();
    }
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

std::string VantleClientConnection::namedAddress(const VantleServerId& id) {
    std::string host = id.getIPAddr();
    if (std::isalpha(static_cast<unsigned char>(host.c_str()[0]))) {
        std::string address;
        if (Vantle::CoIoTcpDescriptor::getIpAddrFromHostName(host.c_str(), address))
            host = address;
    }
    return Vantle::CoIoTcpDescriptor::skipIPv4InIPv6Prefix(host.c_str());
}

void VantleClientConnection::keepToNamedAddress(VantleDaemonInfo& info) const {
    if (_named.empty())
        return;
    info.resetIPs();
    info.setMetadataIP(0, _named.c_str());
    info.setDataIP(0, _named.c_str());
}

std::string VantleClientConnection::getPeerAddress() const {
    CoMutexGuard guard(_callMutex);
    return _peer;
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
    // The call is made at most twice: a connection found dead is made again once.
    for (int attempt = 1;; ++attempt) {
        CoMutexGuard callGuard(_callMutex);
        if (!_rc.isConnected(false)) {
            connect(connectTimeoutMs, retryTimeMs);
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
                return;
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
            return;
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
    }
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
    {
        CoMutexGuard guard(_stopMutex);
        _stopMessage = message != nullptr ? message : "";
    }
    _stopped = true;
    {
        // Taken so that a pause that has tested the flag and not yet begun to wait is
        // woken too.
        std::lock_guard<std::mutex> guard(_pauseMutex);
    }
    _pauseEnded.notify_all();
    _rc.stop(message);
}

void VantleClientConnection::close(const char* message) {
    _closed = true;
    stop(message);
}

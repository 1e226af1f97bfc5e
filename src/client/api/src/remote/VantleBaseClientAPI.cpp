/*
 * Sends server-level requests over a borrowed connection and turns the outcome into a bool. The
 * request methods run inside `guarded`, where VantleBaseProtocol builds parameters and reads
 * replies by throwing on bad data, so such an exception becomes a false result. Most requests use
 * the default time-outs through call(), while event registration goes through callEvents() with
 * its own. The connection state and callback methods pass straight through to the connection.
 */
#include "remote/VantleBaseClientAPI.h"

#include "envVar.h"
#include "remote/VantleRemoteCall.h"
#include "remote/VantleReplyText.h"

using VantleRemoteCall::guarded;

namespace {

Vantle::EnvVar<int> s_eventsCallTimeoutMs("VANTLE_EVENTS_CALL_TIMEOUT_MS", 15000);
// Must follow the variable it registers: objects at namespace scope in one source file are
// initialised in order of definition.
Vantle::RegEnvVar<int> s_eventsCallTimeoutMsReg(__FILE__, s_eventsCallTimeoutMs);

}  // namespace

VantleBaseClientAPI::VantleBaseClientAPI(VantleClientConnection& connection)
    : _connection(connection) {}

VantleBaseClientAPI::~VantleBaseClientAPI() = default;

// Clamps before converting: a setting of -1 gives 0, where a bare cast to a 32-bit unsigned would
// give 4294967295 ms.
unsigned VantleBaseClientAPI::eventsCallTimeoutMs() {
    const int value = s_eventsCallTimeoutMs.getValue();
    return value > 0 ? static_cast<unsigned>(value) : 0u;
}

// Has no failure result of its own, so it belongs inside a `guarded` body.
std::string VantleBaseClientAPI::call(const char* method, const std::string& params) {
    return VantleRemoteCall::call(_connection, method, params);
}

bool VantleBaseClientAPI::shutdown() {
    return guarded(*this, [&] { call("Shutdown", ""); });
}

// Bypasses call() because that helper takes no retry time. The reply text is discarded; getting
// one is the success.
bool VantleBaseClientAPI::ping(unsigned retryTimeoutMs) {
    return guarded(*this, [&] {
        std::string reply;
        VantleRemoteCall::call(
            _connection, "Ping", "", reply,
            static_cast<unsigned>(VantleClientConnection::getDefaultCallTimeoutMs()),
            retryTimeoutMs);
    });
}

bool VantleBaseClientAPI::queryVersion(int& major, int& minor) {
    return guarded(*this, [&] {
        VantleReplyText::readNumberPair("QueryVersion", call("QueryVersion", ""), major, minor);
    });
}

bool VantleBaseClientAPI::translatePaths(const VantleStrList& in, VantleStrList& out,
                                         const char* sourceHost, const char* destinationHost,
                                         VantleOS::OsType sourceType,
                                         VantleOS::OsType destinationType) {
    // The parameters are built inside the guard too, so a missing host or a path that cannot be
    // sent gives false before any request goes out.
    return guarded(*this, [&] {
        const std::string reply = call(
            "TranslatePaths", VantleBaseProtocol::translatePathsParams(
                                  in, sourceHost, destinationHost, sourceType, destinationType));
        // The reader appends, so it works on a local list. If it throws, the assignment below is
        // not reached and the caller's list stays intact.
        VantleStrList paths;
        paths.reserve(static_cast<int>(in.size()));
        VantleBaseProtocol::readTranslatedPaths(reply, paths);
        out = std::move(paths);
    });
}

// Clears before the call, so a failure leaves an empty list instead of old rules. This differs
// from translatePaths, which keeps the old output.
bool VantleBaseClientAPI::getTranslationGroups(std::vector<VantlePathTranslationGroup>& groups) {
    groups.clear();
    return guarded(*this, [&] {
        VantleBaseProtocol::readTranslationGroups(call("GetTranslationGroups", ""), groups);
    });
}

bool VantleBaseClientAPI::getHostTranslations(std::vector<VantleHostTranslation>& translations) {
    translations.clear();
    return guarded(*this, [&] {
        VantleBaseProtocol::readHostTranslations(call("GetHostTranslations", ""), translations);
    });
}

bool VantleBaseClientAPI::getOsTypeTranslations(
    std::vector<VantleOsTypeTranslation>& translations) {
    translations.clear();
    return guarded(*this, [&] {
        VantleBaseProtocol::readOsTypeTranslations(call("GetOsTypeTranslations", ""), translations);
    });
}

bool VantleBaseClientAPI::registerEventsOn(unsigned port, int connection,
                                           const VantleEventSubject& subject) {
    return guarded(*this, [&] {
        callEvents("RegisterEvents",
                   VantleBaseProtocol::registerEventsParams(port, connection, subject));
    });
}

// Names only the node, so it cannot pick out one of several subjects that differ in format or
// metadata. The caller has to check that none is still in use.
bool VantleBaseClientAPI::unregisterEventsOn(unsigned port, int connection,
                                             const VantleNodeId& node) {
    return guarded(*this, [&] {
        callEvents("UnregisterEvents",
                   VantleBaseProtocol::unregisterEventsParams(port, connection, node));
    });
}

void VantleBaseClientAPI::callEvents(const char* method, const std::string& params) {
    std::string reply;
    VantleRemoteCall::call(
        _connection, method, params, reply, eventsCallTimeoutMs(),
        static_cast<unsigned>(VantleClientConnection::getDefaultConnectionRetryTimeoutMs()));
}

bool VantleBaseClientAPI::isConnected() const {
    return _connection.isConnected();
}

// `info` is assigned only after the connection has returned a description, so a throw leaves it
// unchanged.
bool VantleBaseClientAPI::getDaemonInfo(VantleDaemonInfo& info) {
    return guarded(*this, [&] { info = _connection.getDaemonInfo(false); });
}

bool VantleBaseClientAPI::getProtocolVersion(VantleProtocolVersion& version) {
    return guarded(*this, [&] {
        _connection.readDaemonInfo([&](const VantleDaemonInfo& info) {
            version = VantleProtocolVersions::versionOf(info);
        });
    });
}

// Passes on a raw pointer without taking ownership. The caller removes it before destroying the
// callback, as the event connection does.
void VantleBaseClientAPI::addConnectCallback(VantleClientConnection::ConnectCallback* callback) {
    _connection.addConnectCallback(callback);
}

void VantleBaseClientAPI::removeConnectCallback(
    const VantleClientConnection::ConnectCallback* callback) {
    _connection.removeConnectCallback(callback);
}

// The server-level remote calls of one server: liveness, protocol version, shutdown,
// path translation and its rule lists, and node-event registration, each one synchronous
// call on the server's pooled connection. Failures are a false result with the text in
// lastError(); nothing is thrown.
//
// No lock: one thread at a time (the server handle's or the event connection's mutex);
// the connection orders the calls of all its users. The connection must outlive this.
#pragma once

#include <vector>

#include "Vantle/VantleNodeId.h"
#include "Vantle/VantleOS.h"
#include "Vantle/VantleStrList.h"
#include "connection/VantleClientConnection.h"
#include "discovery/VantleDaemonInfo.h"
#include "remote/VantleBaseProtocol.h"
#include "remote/VantleProtocolVersions.h"
#include "types/VantleBaseInterface.h"

class VantleBaseClientAPI : public VantleBaseInterface {
public:
    explicit VantleBaseClientAPI(VantleClientConnection& connection);
    ~VantleBaseClientAPI() override;
    VantleBaseClientAPI(const VantleBaseClientAPI&) = delete;
    VantleBaseClientAPI& operator=(const VantleBaseClientAPI&) = delete;

    virtual bool shutdown();

    // The reply waits for the default call time-out; `retryTimeoutMs` bounds how long
    // the connection is tried again before that.
    bool ping(unsigned retryTimeoutMs);
    // Both numbers must be in the reply.
    bool queryVersion(int& major, int& minor);
    // `out` is emptied and filled on success only.
    bool translatePaths(const VantleStrList& in, VantleStrList& out, const char* sourceHost,
                        const char* destinationHost, VantleOS::OsType sourceType,
                        VantleOS::OsType destinationType);
    // Each list is emptied first and filled only from a reply that reads whole.
    bool getTranslationGroups(std::vector<VantlePathTranslationGroup>& groups);
    bool getHostTranslations(std::vector<VantleHostTranslation>& translations);
    bool getOsTypeTranslations(std::vector<VantleOsTypeTranslation>& translations);
    // Asks the server to send the subject's node events to the client's event server at
    // `port` for the event connection `connection`.
    bool registerEventsOn(unsigned port, int connection, const VantleEventSubject& subject);
    bool unregisterEventsOn(unsigned port, int connection, const VantleNodeId& node);

    bool isConnected() const;
    // The client connection the calls go through.
    VantleClientConnection& connection() const { return _connection; }
    // The server's ID as the connection normalised it (its address, not a host name).
    const VantleServerId& getServerId() const { return _connection.getServerId(); }
    // A copy of the connection's description of the server, fetched first when stale.
    bool getDaemonInfo(VantleDaemonInfo& info);
    // The protocol version of that description, read without copying it.
    bool getProtocolVersion(VantleProtocolVersion& version);
    void addConnectCallback(VantleClientConnection::ConnectCallback* callback);
    void removeConnectCallback(const VantleClientConnection::ConnectCallback* callback);

    // The call time-out of event registration, VANTLE_EVENTS_CALL_TIMEOUT_MS (15000).
    static unsigned eventsCallTimeoutMs();

private:
    // One call with the default time-outs; the reply is returned.
    std::string call(const char* method, const std::string& params);
    // One call of event registration, with its own call time-out; the reply is ignored.
    void callEvents(const char* method, const std::string& params);

    VantleClientConnection& _connection;
};

// Starting and stopping the client API as a whole, and its process-wide settings: the
// version, the facility network configuration file, idle pooled connections, the
// lost-connection callback and where the library's messages go.
//
// Threads: every function may be called from any thread. Starts and stops are
// serialised; a start returns only once the API is ready. The callbacks are called in
// whichever library thread posts the message or loses the connection, possibly in
// several at once.
#pragma once

#include "Vantle/VantleExport.h"
#include "Vantle/VantleServerId.h"
#include "Vantle/VantleStr.h"

// The levels of the messages handed to the log callback, and of VantleSetLogLevel.
enum VantleLogLevel : int {
    VANTLE_LOG_USER = 0,
    VANTLE_LOG_ERROR = 1,
    VANTLE_LOG_WARN = 2,
    VANTLE_LOG_NOTICE = 3,
    VANTLE_LOG_DEBUG = 4,
};

// Use-counted: the first call starts the API, the others count. False when the start
// failed; the count is then as it was, so a later call tries again.
VANTLE_API bool VantleClientInit();
// The call that balances the last successful VantleClientInit stops the API, ending what
// handles still have in progress as their stop() does; one more than there were starts is
// ignored. Destroy every server and node handle first.
VANTLE_API void VantleClientUninit();
VANTLE_API bool VantleClientIsInitialized();
VANTLE_API void VantleClientGetVersion(int& major, int& minor, int& maintenance);

// Makes sure the facility network configuration file exists (written from the built-in
// template when missing); on failure `error`, when not null, tells why.
VANTLE_API bool VantleCreateNetworkConfig(VantleStr* error);
// all: closes every pooled connection no handle uses; else only those idle too long.
VANTLE_API void VantleClientReleaseUnusedConnections(bool all);

// Told the server whose connection was lost or whose call timed out; null removes it.
VANTLE_API void VantleRegisterDisconnectCallBack(void (*callback)(const VantleServerId&));
// Receives every library message that passes the filter level instead of standard
// output and error; the text is valid only during the call. Null removes it.
VANTLE_API void VantleRegisterLogCallBack(void (*callback)(VantleLogLevel, const char*));
// The filter level of the library's messages (unless ZK_MSG_LEVEL is set); a value
// outside the enumeration is ignored.
VANTLE_API void VantleSetLogLevel(VantleLogLevel level);

// The ports the event monitor listens on, from when it is next made.
VANTLE_API void VantleClientSetEventsPortRange(int low, int high);

// Holds one use of the API for the life of a scope:
//     VantleClient client;
//     if (!client.init()) { ... could not start ... }
// One thread at a time; not copied.
class VANTLE_API VantleClient {
public:
    // defer: start nothing until init().
    explicit VantleClient(bool defer = false);
    ~VantleClient();
    VantleClient(const VantleClient&) = delete;
    VantleClient& operator=(const VantleClient&) = delete;

    // True when this guard holds a use of the API, starting it if needed.
    bool init();

private:
    bool _started;
};

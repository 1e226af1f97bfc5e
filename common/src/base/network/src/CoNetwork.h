// The network layer as a whole: started by the first init and stopped by the last
// uninit (a process-wide use count), which starts and stops the network monitor. Also
// the texts of the network error kinds.
//
// Threads: safe to call from several threads; init and uninit pair up per caller. The
// last uninit waits for the monitor thread, so a network-monitor callback must not call
// init or uninit.
#pragma once

#include <string>

namespace Vantle {

class CoNetwork {
public:
    CoNetwork() = delete;

    // The first call starts the network monitor; every call makes sure the network
    // configuration exists, which gives TCP servers their dynamic port range. Always true.
    static bool init();
    // The last call resets the network configuration and stops the monitor. Always true.
    static bool uninit();
    static bool isInitialized();
};

class CoNetworkUtil {
public:
    enum NetworkError : int {
        NO_ERROR = 0,
        SYSTEM_ERROR = 1,  // the current errno
        CONNECTION_REFUSED = 2,
        HOST_UNREACHABLE = 3,
        CONNECTION_ABORTED = 4,
    };

    CoNetworkUtil() = delete;

    // "" for no error; an unknown kind gives the text of error number 0.
    static std::string strerror(NetworkError error);
};

}  // namespace Vantle

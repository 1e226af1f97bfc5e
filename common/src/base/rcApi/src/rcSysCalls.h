// The built-in methods every remote-call server serves on object 0: "_ping", which
// answers at once, and "_login", which checks a connection's login record.
//
// Threads: the callbacks run on the server's loop thread.
#pragma once

#include "rcParam.h"

namespace Vantle {

class rcMethod;
class rcServerContext;

class rcSysCalls {
public:
    static constexpr const char* CALL_PING = "_ping";
    static constexpr const char* CALL_LOGIN = "_login";

    // The name of the environment variable through which a forking server hands the
    // login of a connection to the process that serves it.
    static constexpr const char* SESSION_CONNINFO_VAR = "ZK_RC_CONNINFO";

    static void registerSysCallHandler(rcServerContext& context);

private:
    static bool ping(void* target, const rcMethod& method, const rcParam::Array& args,
                     rcParam& result);
    static bool login(void* target, const rcMethod& method, const rcParam::Array& args,
                      rcParam& result);
};

}  // namespace Vantle

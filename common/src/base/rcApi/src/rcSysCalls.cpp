/*
 * Answers the two built-in calls of a server: a ping that returns no value, and the login. The
 * login tests the received record first and asks the server's acceptConnectionInfo second; either
 * failure is thrown and so becomes the error reply. In fork mode a login that passed is also put
 * into the process environment.
 */
#include "rcSysCalls.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "CoException.h"
#include "rcServerContext.h"
#include "zkAssert.h"

namespace Vantle {

void rcSysCalls::registerSysCallHandler(rcServerContext& context) {
    // Static, because rcMethod keeps only a pointer to this list; the null entry ends it.
    static const rcParam::Info loginParams[] = {{&rcParamString::getType(), "attrStr"},
                                                {nullptr, nullptr}};
    context.registerMethod(rcMethod(context, CALL_PING, &rcSysCalls::ping, rcParamVoid::getType(),
                                    rcMethod::getDudParamList()));
    context.registerMethod(
        rcMethod(context, CALL_LOGIN, &rcSysCalls::login, rcParamString::getType(), loginParams));
}

bool rcSysCalls::ping(void*, const rcMethod&, const rcParam::Array&, rcParam&) {
    return true;
}

bool rcSysCalls::login(void*, const rcMethod& method, const rcParam::Array& args, rcParam&) {
    rcServerContext& context = method.getContext();
    const std::string text = args[0].stringValue();
    // The CRC covers the address the client reports, so it is checked as received.
    const rcConnectionInfo received(text.c_str(), nullptr);
    if (!received.isValid())
        CO_THROW("Authentication failed for client's login information");

    // Stored before the server is asked, since storing puts in the peer's address that
    // acceptConnectionInfo is to judge.
    context.setCurrentConnectionInfo(received);
    const rcConnectionInfo* fullConnInfo = context.getCurrentConnectionInfo();
    ZK_HARD_ASSERT(fullConnInfo);
    if (!context.acceptConnectionInfo(*fullConnInfo)) {
        // The refused record already sits in the client, so it is invalidated before the throw.
        context.getCurrentClient()->invalidateLogin();
        CO_THROW("Authentication failed");
    }

    if (context.forksOnConnection() && fullConnInfo->getVersion() != 0) {
        // setenv is not safe beside other threads.
#if defined(SYS_gettid)
        ZK_TSY_ASSERT(syscall(SYS_gettid) == getpid());
#else
        ZK_TSY_ASSERT(pthread_main_np() != 0);
#endif
        // The record as the server knows it: the peer's address, no password.
        rcConnectionInfo session = *fullConnInfo;
        // With overwrite 0 a value already set stays, and setenv still returns 0.
        if (setenv(SESSION_CONNINFO_VAR, session.toAttrStream(), 0) != 0)
            CO_THROW("Failed to propagate login info to session");
    }
    return true;
}

}  // namespace Vantle

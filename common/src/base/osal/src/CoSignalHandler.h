// Installing, ignoring and dispatching signal handlers over one table of signal actions
// (signals 0 to 64 on Linux, 0 to 31 on macOS), and a guard that puts every signal's
// action back at the end of a scope. Handlers are meant to be installed by the main
// thread during start-up; the dispatcher may run in any thread.
#pragma once

#include <signal.h>

namespace Vantle {

class CoSignalHandler {
public:
    // The size of the table: the signal numbers of the system, 0 to 64 on Linux and 0 to
    // 31 on macOS.
#if defined(VANTLE_MACOSX_BODIES)
    static constexpr int kSignals = 32;
#else
    static constexpr int kSignals = 65;
#endif

    using Handler = void (*)(int sig);
    // Called with the signal, the sender's process id, and the error number and code of
    // the signal information.
    using InfoHandler = void (*)(int sig, int senderPid, int error, int code);

    // Each operation stores the action in the table and installs it. They return false,
    // changing nothing, for a number outside the table (silently) and for a signal that
    // cannot be caught or ignored (0, SIGKILL, SIGSTOP and those the C library keeps).

    // The handler, or "ignore" when it is null.
    static bool handle(int sig, Handler handler);
    // The library's dispatcher with SA_SIGINFO; a non-null handler becomes the signal's
    // callback, a null one keeps the stored callback.
    static bool handle(int sig, InfoHandler handler);
    static bool ignore(int sig);
    static bool ignore_SIGPIPE();
};

// Saves the action of every signal and installs the saved actions again when it ends.
// One guard at a time, made and destroyed by the same thread.
class CoSignalHandlerSafeGuard {
public:
    CoSignalHandlerSafeGuard();
    ~CoSignalHandlerSafeGuard();
    CoSignalHandlerSafeGuard(const CoSignalHandlerSafeGuard&) = delete;
    CoSignalHandlerSafeGuard& operator=(const CoSignalHandlerSafeGuard&) = delete;

    // True while a guard lives.
    static bool isActive();

private:
    struct sigaction _saved[CoSignalHandler::kSignals];
    bool _isSaved[CoSignalHandler::kSignals];
};

}  // namespace Vantle

#include "CoSignalHandler.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "CoMsgBuilder.h"
#include "zkAssert.h"
#include "StringUtil.h"

namespace Vantle {

namespace {

constexpr int kSignals = CoSignalHandler::kSignals;
constexpr int kMaxAttempts = 11;

struct Tables {
    Tables() {
        for (struct sigaction& action : actions) {
            std::memset(&action, 0, sizeof action);
            sigemptyset(&action.sa_mask);
            action.sa_handler = SIG_IGN;
        }
        for (auto& callback : callbacks)
            callback.store(nullptr);
    }
    struct sigaction actions[kSignals];
    // Read by the dispatcher inside signal handlers: lock-free atomics only.
    std::atomic<CoSignalHandler::InfoHandler> callbacks[kSignals];
};

Tables& tables() {
    static Tables instance;
    return instance;
}

std::atomic<bool> g_guardActive{false};

bool inTable(int sig) {
    return sig >= 0 && sig < kSignals;
}

void dispatch(int sig, siginfo_t* info, void* /*context*/) {
    if (!inTable(sig) || info == nullptr)
        return;
    if (CoSignalHandler::InfoHandler callback = tables().callbacks[sig].load())
        callback(sig, static_cast<int>(info->si_pid), info->si_errno, info->si_code);
}

// No action can be installed for these: the kernel refuses 0, SIGKILL and SIGSTOP, and
// the C library keeps a few real-time signals for itself.
bool refused(int sig) {
    CO_MSG_ERROR("Signal %d cannot be caught or ignored", sig);
    return false;
}

bool install(int sig) {
    for (int attempt = 1;; ++attempt) {
        if (sigaction(sig, &tables().actions[sig], nullptr) == 0)
            return true;
        if (errno == EINTR && attempt < kMaxAttempts)
            continue;
        if (errno == EINVAL)
            return refused(sig);
        CO_MSG_ERROR("Could not register signal handler: %s", StringUtil::errnoText(errno).c_str());
        ZK_HARD_ASSERT(!"Could not register signal");
        return false;
    }
}

bool catchable(int sig) {
    return sig != 0 && sig != SIGKILL && sig != SIGSTOP;
}

// Changes the record of sig with `change` and installs it; a refused signal keeps its
// record as it was.
template <class Change>
bool update(int sig, Change change) {
    if (!inTable(sig))
        return false;
    if (!catchable(sig))
        return refused(sig);
    struct sigaction& record = tables().actions[sig];
    const struct sigaction before = record;
    change(record);
    if (install(sig))
        return true;
    record = before;
    return false;
}

}  // namespace

bool CoSignalHandler::handle(int sig, Handler handler) {
    return update(sig, [handler](struct sigaction& record) {
        record.sa_handler = handler != nullptr ? handler : SIG_IGN;
    });
}

bool CoSignalHandler::handle(int sig, InfoHandler handler) {
    if (!inTable(sig))
        return false;
    // Stored first, so that the dispatcher finds it from the moment it is installed.
    const InfoHandler before = tables().callbacks[sig].load();
    if (handler != nullptr)
        tables().callbacks[sig].store(handler);
    const bool installed = update(sig, [](struct sigaction& record) {
        record.sa_sigaction = dispatch;
        record.sa_flags |= SA_SIGINFO;
    });
    if (!installed)
        tables().callbacks[sig].store(before);
    return installed;
}

bool CoSignalHandler::ignore(int sig) {
    return update(sig, [](struct sigaction& record) { record.sa_handler = SIG_IGN; });
}

bool CoSignalHandler::ignore_SIGPIPE() {
    return ignore(SIGPIPE);
}

CoSignalHandlerSafeGuard::CoSignalHandlerSafeGuard() {
    _isSaved[0] = false;
    for (int sig = 1; sig < kSignals; ++sig) {
        // SIGKILL and SIGSTOP can be read but never set again.
        _isSaved[sig] = false;
        if (!catchable(sig))
            continue;
        if (sigaction(sig, nullptr, &_saved[sig]) == 0)
            _isSaved[sig] = true;
        else if (errno != EINVAL)
            CO_MSG_ERROR("Could not guard signal '%d': %s", sig, StringUtil::errnoText(errno).c_str());
    }
    g_guardActive = true;
}

CoSignalHandlerSafeGuard::~CoSignalHandlerSafeGuard() {
    for (int sig = 1; sig < kSignals; ++sig) {
        if (_isSaved[sig]) {
            int status = sigaction(sig, &_saved[sig], nullptr);
            ZK_HARD_ASSERT(status == 0);
        }
    }
    g_guardActive = false;
}

bool CoSignalHandlerSafeGuard::isActive() {
    return g_guardActive;
}

}  // namespace Vantle

// The discovery client's object, sockets and thread, and what a received datagram does.
// The table, its observers and the look-ups are in VantleMulticastClientTable.cpp.
#include "discovery/VantleMulticastClient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "CoException.h"
#include "CoMsgBuilder.h"
#include "CoNetwork.h"
#include "CoNetworkConfig.h"
#include "CoThread.h"
#include "CoThreadMgr.h"
#include "CoTime.h"
#include "ScopeGuard.h"
#include "StringUtil.h"
#include "connection/VantleClientConnection.h"
#include "zkAssert.h"

using Vantle::CoException;
using Vantle::CoMulticast;
using Vantle::CoMutexGuard;
using Vantle::CoNetworkConfig;
using Vantle::CoNetworkDispatcher;
using Vantle::CoNetworkInterface;
using Vantle::CoTime;
using Vantle::rcAttrStream;
using Vantle::StringUtil;

namespace {

// What the process keeps of discovery across instances. Never destroyed: threads of the
// library may reach it until the process is gone.
struct Process {
    Vantle::CoMutex mutex;
    VantleMulticastClient::Ref instance;
    bool open = true;
    bool exitHookSet = false;
};

Process& process() {
    static Process* const state = new Process;
    return *state;
}

// The registered instance, read without the registry lock by _getInstance(false).
std::atomic<VantleMulticastClient*> s_registered{nullptr};
std::atomic<unsigned> s_generation{0};
std::atomic<int64_t> s_firstPassUs{0};
// The instance whose thread this is, on a discovery thread.
thread_local VantleMulticastClient* t_ownInstance = nullptr;

// Room in the kernel for the answers of hundreds of servers to one request, which
// arrive at once.
constexpr int kReceiveBufferBytes = 1 << 20;

// How long another thread waits for the discovery thread to open the sockets: local work,
// a refresh of the interfaces and a few socket calls.
constexpr int kOpenSocketsBoundMs = 10000;
// Each kind of message about what peers send: at most 10 per minute.
constexpr unsigned kLogBurst = 10;
constexpr uint64_t kLogWindowUs = 60ull * 1000 * 1000;

void enlargeReceiveBuffer(const CoMulticast& socket) {
    const int bytes = kReceiveBufferBytes;
    if (::setsockopt(socket.getSocket(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0)
        CO_MSG_DEBUG("Can't set socket option: '%s'.", StringUtil::errnoText(errno).c_str());
}

// The text of a socket's pending error (reading it clears it).
std::string pendingErrorText(int socket) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    return StringUtil::errnoText(error);
}

// One wake-up byte on the control pipe; false when the pipe is closed or the write fails.
bool writeWakeUp(int fd) {
    if (fd < 0)
        return false;
    const char byte = '\n';
    ssize_t n;
    do {
        n = ::write(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

}  // namespace

int VantleMulticastClient::traceLevel() {
    static const int value = [] {
        const char* text = std::getenv("VANTLE_MULTICAST_DEBUG");
        return text != nullptr ? std::atoi(text) : 0;
    }();
    return value;
}

namespace {
// The trace level is read while the program starts.
[[maybe_unused]] const int s_traceAtStart = VantleMulticastClient::traceLevel();
}  // namespace

// ---------------------------------------------------------------------------------------
// The instance

namespace {

// A program that returns from main without the client API's last shutdown still has the
// discovery thread running at exit. What the thread uses is never destroyed, so the
// order of the exit work does not matter to it; the hook stops it so that the thread
// manager's end, which runs after it (its hook was set before, when the manager was
// made), finds no thread of discovery left.
void stopAtExit() {
    VantleMulticastClient::close();
}

void setExitHook(Process& state) {
    if (state.exitHookSet)
        return;
    state.exitHookSet = true;
    Vantle::CoThreadMgr::getInstance();
    std::atexit(stopAtExit);
}

}  // namespace

VantleMulticastClient::Ref VantleMulticastClient::acquire() {
    if (t_ownInstance != nullptr)
        return t_ownInstance->shared_from_this();
    Process& state = process();
    // What the start tells (its settings, its sockets) is told once the lock is released:
    // a log callback may make a call, whose connection asks for the instance.
    const Vantle::CoMsg::Hold hold;
    CoMutexGuard guard(state.mutex);
    if (state.instance != nullptr)
        return state.instance;
    if (!state.open)
        CO_THROW(kNotInitialized);
    unsigned port = 7555;
    std::string scope = DEFAULT_SCOPE();
    unsigned ttl = 1;
    CoNetworkConfig& config = CoNetworkConfig::getInstance();
    config.getSelfDiscoveryPort(port);
    config.getSelfDiscoveryScope(scope);
    config.getSelfDiscoveryTTL(ttl);
    Ref instance = std::make_shared<VantleMulticastClient>(port, scope.c_str(), ttl);
    setExitHook(state);
    // Registered whole, thread included, under the registry lock: a stop that comes
    // meanwhile finds an instance it can stop.
    ++s_generation;
    state.instance = instance;
    s_registered = instance.get();
    instance->startThread();
    return instance;
}

VantleMulticastClient::Ref VantleMulticastClient::existing() {
    if (t_ownInstance != nullptr)
        return t_ownInstance->shared_from_this();
    Process& state = process();
    CoMutexGuard guard(state.mutex);
    return state.instance;
}

VantleMulticastClient* VantleMulticastClient::getInstance() {
    return _getInstance(true);
}

VantleMulticastClient* VantleMulticastClient::_getInstance(bool create) {
    if (!create)
        return t_ownInstance != nullptr ? t_ownInstance : s_registered.load();
    try {
        return acquire().get();
    } catch (const CoException& e) {
        if (std::strcmp(e.what(), kNotInitialized) != 0)
            CO_MSG_ERROR("Could not start the discovery client: %s", e.what());
    }
    return nullptr;
}

unsigned VantleMulticastClient::generation() {
    return s_generation;
}

void VantleMulticastClient::setFirstPassTimeForTest(int64_t us) {
    s_firstPassUs = us;
}

void VantleMulticastClient::stop() {
    Ref instance;
    {
        Process& state = process();
        CoMutexGuard guard(state.mutex);
        instance = std::move(state.instance);
        state.instance = nullptr;
        s_registered = nullptr;
    }
    if (instance != nullptr)
        instance->shutdown();
}

void VantleMulticastClient::beginStop() {
    Process& state = process();
    const Vantle::CoMsg::Hold hold;
    CoMutexGuard guard(state.mutex);
    if (state.instance != nullptr)
        state.instance->askThreadToStop();
}

void VantleMulticastClient::close() {
    {
        Process& state = process();
        CoMutexGuard guard(state.mutex);
        state.open = false;
    }
    stop();
}

bool VantleMulticastClient::isClosed() {
    Process& state = process();
    CoMutexGuard guard(state.mutex);
    return !state.open;
}

void VantleMulticastClient::open() {
    Process& state = process();
    CoMutexGuard guard(state.mutex);
    state.open = true;
}

VantleMulticastClient::PrivateSocket::PrivateSocket(const CoNetworkInterface& interface_,
                                                    unsigned port, const std::string& scope,
                                                    unsigned ttl)
    : interface(interface_), socket(port, scope.c_str(), interface_.getIP()) {
    if (traceLevel() >= 1) {
        CO_MSG_DEBUG("Vantle Multicast: multicast on %s '%s:%u/%s/%u'.", interface.getName(),
                     interface.getIP(), port, scope.c_str(), ttl);
    }
    try {
        socket.setTTL(static_cast<int>(ttl));
        // The host's own group members, local servers included, see what it sends.
        socket.setLoopback(true);
        socket.bind(true);
    } catch (const CoException& e) {
        CO_MSG_ERROR("Could not bind private multicast socket on '%s' '%s:%u/%s/%u': %s",
                     interface.getName(), interface.getIP(), port, scope.c_str(), ttl, e.what());
    }
    enlargeReceiveBuffer(socket);
    if (traceLevel() >= 2) {
        CO_MSG_DEBUG("Vantle Multicast: opened private socket '%d' on  '%s' '%s:%u/%s/%u'.",
                     socket.getSocket(), interface.getName(), interface.getIP(), port,
                     scope.c_str(), ttl);
    }
}

VantleMulticastClient::VantleMulticastClient(unsigned port, const char* scope, unsigned ttl)
    : _port(port),
      _scope(scope != nullptr ? scope : ""),
      _ttl(ttl),
      _publicSocket(port, _scope.c_str(), nullptr),
      _firstPassUs(s_firstPassUs.load() > 0 ? s_firstPassUs.load() : kFirstPassUs),
      _badDatagramLog(kLogBurst, kLogWindowUs),
      _refusedSenderLog(kLogBurst, kLogWindowUs),
      _fullTableLog(kLogBurst, kLogWindowUs),
      _senderQuotaLog(kLogBurst, kLogWindowUs),
      _conflictLog(kLogBurst, kLogWindowUs) {}

// The interfaces (one refresh of the dispatcher, a netlink dump) and the sockets, on the
// discovery thread before its first pass: a tool's first request, which starts discovery,
// goes on meanwhile. Whoever needs the sockets from another thread waits for them.
void VantleMulticastClient::openSockets() {
    // Open as far as it got, whatever stops it: nobody waits for what will not come.
    Vantle::ScopeGuard opened([this] {
        {
            std::lock_guard<std::mutex> guard(_firstPassMutex);
            _socketsOpen = true;
        }
        _firstPassChanged.notify_all();
    });
    _networkObserver = std::make_unique<NetworkObserver>(this);
    CoNetworkDispatcher::addObserver(CoNetworkDispatcher::MULTICAST, _networkObserver.get());
    std::vector<CoNetworkInterface> interfaces;
    CoNetworkDispatcher::getInterfaces(interfaces, CoNetworkDispatcher::MULTICAST);
    for (CoNetworkInterface& interface : interfaces)
        _networkObserver->interfaceChanged(CoNetworkDispatcher::Observer::ADDED, &interface);
    try {
        _publicSocket.setTTL(static_cast<int>(_ttl));
        _publicSocket.bind(false);
        _publicSocket.join();
    } catch (const CoException& e) {
        CO_MSG_ERROR("Could not bind/join public multicast socket on '%u/%s/%u': %s", _port,
                     _scope.c_str(), _ttl, e.what());
    }
    enlargeReceiveBuffer(_publicSocket);
}

void VantleMulticastClient::awaitSockets() {
    if (isOwnThread())
        return;
    // Its warning is told once the mutex is released: a log callback's call may wait for
    // the first pass.
    const Vantle::CoMsg::Hold hold;
    std::unique_lock<std::mutex> guard(_firstPassMutex);
    // Local work only (the dispatcher's refresh is bounded by its netlink time-out); the
    // bound guards against a thread that never got that far.
    if (!_firstPassChanged.wait_for(guard, std::chrono::milliseconds(kOpenSocketsBoundMs),
                                    [this] { return _socketsOpen; }))
        CO_MSG_WARN("Discovery's sockets are not open yet");
}

VantleMulticastClient::~VantleMulticastClient() {
    shutdown();
}

void VantleMulticastClient::shutdown() {
    {
        std::lock_guard<std::mutex> guard(_shutdownMutex);
        if (_shutDown)
            return;
        _shutDown = true;
    }
    // The thread registers the network observer while it opens the sockets: removed only
    // once it is there.
    awaitSockets();
    CoNetworkDispatcher::removeObserver(CoNetworkDispatcher::MULTICAST, _networkObserver.get());
    try {
        _publicSocket.drop();
    } catch (const CoException& e) {
        CO_MSG_ERROR("Could not uninitialize public multicast socket ['%s']: %s", _scope.c_str(),
                     e.what());
    }
    stopThread();
    CoMutexGuard guard(_privateSocketsMutex);
    _privateSockets.clear();
}

// ---------------------------------------------------------------------------------------
// Interfaces

void VantleMulticastClient::NetworkObserver::interfaceChanged(int event,
                                                              CoNetworkInterface* interface) {
    const unsigned attributes = interface->getAttributes();
    if ((attributes & CoNetworkInterface::IPV6) != 0 ||
        (attributes & CoNetworkInterface::MULTICAST) == 0)
        return;
    VantleMulticastClient& owner = *_owner;
    if (event == ADDED) {
        {
            const Vantle::CoMsg::Hold hold;
            CoMutexGuard guard(owner._privateSocketsMutex);
            // The dispatcher may report an interface that the constructor has just opened.
            for (const auto& entry : owner._privateSockets) {
                if (!entry->dropped && entry->interface == *interface)
                    return;
            }
            if (traceLevel() >= 1) {
                CO_MSG_DEBUG("Vantle Multicast: start multicasting on '%s'.", interface->getName());
            }
            try {
                owner._privateSockets.push_back(std::make_unique<PrivateSocket>(
                    *interface, owner._port, owner._scope, owner._ttl));
            } catch (const CoException& e) {
                // Called from inside the dispatcher's refresh: nothing to throw to.
                CO_MSG_ERROR("Could not open private multicast socket on '%s': %s",
                             interface->getName(), e.what());
                return;
            }
        }
        owner.broadcastFind(nullptr);
    } else if (event == REMOVED) {
        {
            const Vantle::CoMsg::Hold hold;
            CoMutexGuard guard(owner._privateSocketsMutex);
            for (const auto& entry : owner._privateSockets) {
                if (!entry->dropped && entry->interface == *interface) {
                    if (traceLevel() >= 1) {
                        CO_MSG_DEBUG("Vantle Multicast: drop multicasting on '%s'.",
                                     interface->getName());
                    }
                    entry->dropped = true;
                    break;
                }
            }
        }
        owner.wakeThread();
    }
}

// ---------------------------------------------------------------------------------------
// The thread

void VantleMulticastClient::startThread() {
    // Whatever stops the start, nobody waits for a first pass that will not come.
    // Without the thread, the sockets are opened here.
    Vantle::ScopeGuard endPass([this] {
        if (_threadRunning)
            return;
        try {
            openSockets();
        } catch (const CoException& e) {
            CO_MSG_ERROR("Could not open discovery's sockets: %s", e.what());
        }
        endFirstPass();
    });
    int fds[2];
    if (::pipe(fds) != 0) {
        const std::string text = StringUtil::errnoText(errno);
        CO_MSG_ERROR("Could not create control pipe: %s", text.c_str());
        CO_THROW(text.c_str());
    }
    for (int fd : fds) {
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
            CO_MSG_WARN("Could not set 'close on exec' flag on pipe file descriptor: %s",
                        StringUtil::errnoText(errno).c_str());
            ZK_TSY_ASSERT(!"Could not set 'close on exec' flag");
        }
    }
    _controlPipe[0] = fds[0];
    _controlPipe[1] = fds[1];
    _thread = Vantle::CoThreadMgr::createThread(
        "Vantle Multicast", "VL Multicast", Vantle::CoThread::UNMANAGED_THREAD, &threadCB, this);
    _threadRunning = _thread != nullptr;
}

bool VantleMulticastClient::askThreadToStop() {
    // What the fetch's stop tells is told once the first pass's mutex is released: a log
    // callback may wait for a call whose connect waits for the first pass.
    const Vantle::CoMsg::Hold hold;
    _stopping = true;
    {
        // Waiters of the first pass return, and its daemon-list fetch ends.
        std::lock_guard<std::mutex> guard(_firstPassMutex);
        if (_listFetch != nullptr)
            _listFetch->close(nullptr);
        _firstPassChanged.notify_all();
    }
    const int writeEnd = _controlPipe[1];
    const bool woken = writeWakeUp(writeEnd);
    if (writeEnd >= 0 && !woken)
        CO_MSG_WARN("Could not write on control pipe: %s", StringUtil::errnoText(errno).c_str());
    return woken;
}

void VantleMulticastClient::stopThread() {
    if (_thread == nullptr) {
        endFirstPass();
        return;
    }
    const bool woken = askThreadToStop();
    if (t_ownInstance == this) {
        // Stopped from its own thread (an observer that ends the process): the loop ends
        // when the call returns, and the thread's own reference keeps the object until
        // then; nobody is left to wait for it.
        return;
    }
    if (woken) {
        _thread->wait();
    } else {
        // Without the pipe the poll ends within its 2-second round, and cancel waits.
        _thread->cancel();
    }
    for (auto& end : _controlPipe) {
        const int fd = end.exchange(-1);
        if (fd >= 0)
            ::close(fd);
    }
    delete _thread;
    _thread = nullptr;
    _threadRunning = false;
}

void VantleMulticastClient::endFirstPass() {
    std::lock_guard<std::mutex> guard(_firstPassMutex);
    _firstPassEnded = true;
    _firstPassChanged.notify_all();
}

bool VantleMulticastClient::firstPassEnded() const {
    std::lock_guard<std::mutex> guard(_firstPassMutex);
    return _firstPassEnded;
}

bool VantleMulticastClient::isOwnThread() const {
    return t_ownInstance == this;
}

std::size_t VantleMulticastClient::getPrivateSocketCount() {
    awaitSockets();
    CoMutexGuard guard(_privateSocketsMutex);
    return _privateSockets.size();
}

bool VantleMulticastClient::wakeUp() {
    return _controlPipe[0] >= 0 && writeWakeUp(_controlPipe[1]);
}

void VantleMulticastClient::wakeThread() {
    if (_controlPipe[0] >= 0 && _controlPipe[1] >= 0 && !wakeUp())
        CO_MSG_WARN("Could not write on control pipe: %s", StringUtil::errnoText(errno).c_str());
}

void VantleMulticastClient::threadCB(void* client) {
    ZK_HARD_ASSERT(client != nullptr);
    static_cast<VantleMulticastClient*>(client)->threadCB();
}

void VantleMulticastClient::threadCB() {
    // The object lives while its thread runs, whoever drops the other references.
    const Ref self = shared_from_this();
    t_ownInstance = this;
    {
        // Told once the pass has ended: a log callback may make a call, whose connection
        // waits for the pass (holding a lock this thread would want for the call).
        const Vantle::CoMsg::Hold hold;
        try {
            openSockets();
            discoveryPass(nullptr);
        } catch (const CoException& e) {
            CO_MSG_ERROR("Caught Exception: %s.", e.what());
        }
        endFirstPass();
    }
    while (!_stopping) {
        try {
            const int64_t left =
                static_cast<int64_t>(_nextResync.load()) - static_cast<int64_t>(CoTime::getTime());
            if (left < 1)
                resync();
            else
                receive(left);
        } catch (const CoException& e) {
            CO_MSG_ERROR("Caught Exception: %s.", e.what());
        }
    }
    t_ownInstance = nullptr;
}

// ---------------------------------------------------------------------------------------
// Receiving

bool VantleMulticastClient::receive(long long timeoutUs) {
    if (_stopping)
        return false;
    const uint64_t deadline = CoTime::getTime() + static_cast<uint64_t>(std::max(timeoutUs, 0LL));
    for (;;) {
        const int64_t remaining =
            static_cast<int64_t>(deadline) - static_cast<int64_t>(CoTime::getTime());
        if (remaining < 1)
            return false;
        if (traceLevel() >= 2) {
            CO_MSG_DEBUG("Vantle Multicast: waiting for sockets activity until %s.",
                         CoTime::getTimeStr(deadline).c_str());
        }

        std::vector<pollfd> fds;
        {
            CoMutexGuard guard(_privateSocketsMutex);
            if (_receivers == 0) {
                for (auto it = _privateSockets.begin(); it != _privateSockets.end();) {
                    if ((*it)->dropped)
                        it = _privateSockets.erase(it);
                    else
                        ++it;
                }
            }
            ++_receivers;
            fds.reserve(_privateSockets.size() + 2);
            for (const auto& entry : _privateSockets) {
                if (!entry->dropped)
                    fds.push_back(pollfd{entry->socket.getSocket(), POLLIN, 0});
            }
        }
        // Whatever ends the cycle, the count goes back down.
        struct Leave {
            VantleMulticastClient& client;
            ~Leave() {
                CoMutexGuard guard(client._privateSocketsMutex);
                --client._receivers;
            }
        } leave{*this};

        const std::size_t privateCount = fds.size();
        if (privateCount == 0)
            CO_MSG_WARN("No local multicast interface found.");
        fds.push_back(pollfd{_publicSocket.getSocket(), POLLIN, 0});
        const int readEnd = _controlPipe[0];
        const bool pipeOpen = readEnd >= 0 && _controlPipe[1] >= 0;
        if (readEnd >= 0)
            fds.push_back(pollfd{readEnd, POLLIN, 0});

        // Rounded up: a wait shorter than a millisecond must not spin.
        const int timeoutMs = pipeOpen ? static_cast<int>((remaining + 999) / 1000) : 2000;
        const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) {
                if (_stopping)
                    return false;
                continue;
            }
            const std::string text = StringUtil::errnoText(errno);
            CO_MSG_ERROR("Error while waiting on sockets: %s", text.c_str());
            CO_THROW(text.c_str());
        }
        if (_stopping)
            return false;

        if (readEnd >= 0 && (fds.back().revents & (POLLIN | POLLHUP)) != 0) {
            char discard[8];
            [[maybe_unused]] const ssize_t n = ::read(readEnd, discard, sizeof discard);
        }

        bool handled = false;
        const pollfd& publicFd = fds[privateCount];
        if ((publicFd.revents & POLLNVAL) != 0)
            CO_THROW(StringUtil::errnoText(EBADF).c_str());
        if ((publicFd.revents & POLLERR) != 0) {
            const std::string text = pendingErrorText(publicFd.fd);
            CO_MSG_ERROR("Error while waiting on sockets: %s", text.c_str());
            CO_THROW(text.c_str());
        }
        if ((publicFd.revents & (POLLIN | POLLHUP)) != 0) {
            if (traceLevel() >= 2) {
                CO_MSG_DEBUG("Vantle Multicast: received on public socket '%d' on '%u/%s/%u'.",
                             publicFd.fd, _port, _scope.c_str(), _ttl);
            }
            handled = readFrom(_publicSocket) || handled;
        }

        for (std::size_t i = 0; i < privateCount && !_stopping; ++i) {
            const pollfd& fd = fds[i];
            if ((fd.revents & POLLNVAL) != 0) {
                CO_MSG_ERROR("Error waiting on invalid socket");
            } else if ((fd.revents & POLLERR) != 0) {
                CO_MSG_ERROR("Error waiting on socket: %s", pendingErrorText(fd.fd).c_str());
            } else if ((fd.revents & (POLLIN | POLLHUP)) != 0) {
                // No thread closes a socket another one polls: the entry is still there.
                CoMulticast* socket = nullptr;
                {
                    const Vantle::CoMsg::Hold hold;
                    CoMutexGuard guard(_privateSocketsMutex);
                    for (const auto& entry : _privateSockets) {
                        if (entry->socket.getSocket() == fd.fd) {
                            socket = &entry->socket;
                            if (traceLevel() >= 2) {
                                int ttl = -1;
                                try {
                                    ttl = entry->socket.getTTL();
                                } catch (const CoException&) {
                                }
                                CO_MSG_DEBUG(
                                    "Vantle Multicast: received on private socket '%d' on '%s' "
                                    "'%s:%u/%s/%u'.",
                                    fd.fd, entry->interface.getName(), entry->interface.getIP(),
                                    _port, _scope.c_str(), static_cast<unsigned>(ttl));
                            }
                            break;
                        }
                    }
                }
                if (socket == nullptr) {
                    ZK_TSY_ASSERT(!"Invalid file descriptor!");
                    continue;
                }
                // Handled without the sockets' mutex: the table's observers may ask the
                // interface dispatcher, whose refresh may call back into this client.
                handled = readFrom(*socket) || handled;
            }
        }
        if (handled)
            return true;
        if (_stopping)
            return false;
    }
}

bool VantleMulticastClient::readFrom(CoMulticast& socket) {
    char buffer[VantleMulticastProtocol::kMaxDatagramSize + 1];
    unsigned long length = sizeof buffer;
    sockaddr_storage from{};
    socket.receive(buffer, length, from, false);
    if (length == 0)
        return false;
    std::string ip;
    unsigned port = 0;
    CoMulticast::addrToIPAndPort(from, ip, port);
    if (traceLevel() >= 2) {
        CO_MSG_DEBUG("Vantle Multicast: received %ld bytes from '%s:%u': \"%s\".",
                     static_cast<long>(length), ip.c_str(), port,
                     VantleLogThrottle::escape(buffer, length).c_str());
    }
    // Discovery is the facility's own: a sender outside its address ranges is not heard.
    if (!CoNetworkConfig::getInstance().isIPInValidRange(ip.c_str())) {
        unsigned suppressed = 0;
        if (_refusedSenderLog.allow(suppressed)) {
            CO_MSG_WARN(
                "Discovery datagram from '%s:%u' rejected by IP range filtering "
                "(%u more since the last such message).",
                ip.c_str(), port, suppressed);
        }
        return false;
    }
    RequestType type = VantleMulticastProtocol::INVALID;
    rcAttrStream data;
    std::string reason;
    if (!VantleMulticastProtocol::parseQuietly(buffer, length, type, data, reason)) {
        unsigned suppressed = 0;
        if (_badDatagramLog.allow(suppressed)) {
            CO_MSG_WARN(
                "Invalid/Corrupted packet received from '%s:%u': %s (%u more since the "
                "last such message).",
                ip.c_str(), port, reason.c_str(), suppressed);
        }
        return false;
    }
    if (traceLevel() >= 1) {
        CO_MSG_DEBUG("Vantle Multicast: received '%s' from '%s:%u'.",
                     VantleMulticastProtocol::getRequestTypeStr(type), ip.c_str(), port);
    }
    return handle(type, data, ip.c_str(), port);
}

bool VantleMulticastClient::handle(RequestType type, const rcAttrStream& data, const char* fromIP,
                                   unsigned fromPort) {
    const char* typeText = VantleMulticastProtocol::getRequestTypeStr(type);
    switch (type) {
        case VantleMulticastProtocol::DISCOVER_SERVERS:
        case VantleMulticastProtocol::DISCOVER_SERVERS_REPLY: {
            if (traceLevel() >= 1)
                CO_MSG_NOTICE("Vantle Multicast: received '%s' from '%s:%u'.", typeText, fromIP,
                              fromPort);
            announce(VantleDaemonInfo(data), fromIP, fromPort, type);
            return true;
        }
        case VantleMulticastProtocol::REMOVE_SERVER: {
            CO_MSG_NOTICE("Vantle Multicast: received '%s' from '%s:%u'.", typeText, fromIP,
                          fromPort);
            removeAnnounced(VantleDaemonInfo(data), fromIP, fromPort);
            return true;
        }
        case VantleMulticastProtocol::START_OF_SERVICES:
        case VantleMulticastProtocol::FIND_SERVERS:
        case VantleMulticastProtocol::END_OF_SERVICES:
        case VantleMulticastProtocol::INVALID:
            return false;
    }
    CO_MSG_WARN("Unknown request type: %d.", static_cast<int>(type));
    return false;
}

// ---------------------------------------------------------------------------------------
// Sending

void VantleMulticastClient::send(RequestType type, const rcAttrStream& data, const char* host,
                                 unsigned port) {
    const std::string datagram = VantleMulticastProtocol::create(type, data);
    const char* typeText = VantleMulticastProtocol::getRequestTypeStr(type);
    const Vantle::CoMsg::Hold hold;
    CoMutexGuard guard(_privateSocketsMutex);
    if (host == nullptr) {
        for (const auto& entry : _privateSockets) {
            if (traceLevel() >= 1) {
                CO_MSG_NOTICE("Vantle Multicast: Sending '%s' to '%s:%u' on %s.", typeText,
                              _scope.c_str(), port != 0 ? port : _port, entry->interface.getName());
            }
            try {
                sendOn(*entry, datagram, nullptr, port);
            } catch (const CoException& e) {
                CO_MSG_WARN("Could not broadcast %s request on %s: %s.", typeText,
                            entry->interface.getName(), e.what());
            }
        }
        return;
    }
    for (const auto& entry : _privateSockets) {
        if (traceLevel() >= 1) {
            CO_MSG_NOTICE("Vantle Multicast: Sending '%s' to '%s:%u' on %s.", typeText, host,
                          port != 0 ? port : _port, entry->interface.getName());
        }
        try {
            sendOn(*entry, datagram, host, port);
            return;
        } catch (const CoException&) {
            // The next interface may reach it.
        }
    }
    CO_MSG_WARN("Could not unicast %s request to %s: %s", typeText, host,
                Vantle::CoNetworkUtil::strerror(Vantle::CoNetworkUtil::HOST_UNREACHABLE).c_str());
}

void VantleMulticastClient::sendOn(PrivateSocket& entry, const std::string& datagram,
                                   const char* host, unsigned port) {
    if (traceLevel() >= 2)
        CO_MSG_DEBUG("Vantle Multicast: Sending '%s'.",
                     VantleLogThrottle::escape(datagram.data(), datagram.size()).c_str());
    CoMutexGuard guard(entry.mutex);
    entry.socket.send(datagram.data(), datagram.size(), host, port);
}

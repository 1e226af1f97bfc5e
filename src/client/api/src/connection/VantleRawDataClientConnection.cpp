#include "connection/VantleRawDataClientConnection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "CoException.h"
#include "CoFilePath.h"
#include "CoIoMsgQDescriptor.h"
#include "CoIoTcpDescriptor.h"
#include "CoMsg.h"
#include "CoMsgBuilder.h"
#include "CoNetworkConfig.h"
#include "CoSocketPlatform.h"
#include "CoUser.h"
#include "StringUtil.h"
#include "connection/VantleClientConnection.h"
#include "discovery/VantleDaemonInfo.h"
#include "discovery/VantleLogThrottle.h"
#include "discovery/VantleMulticastClient.h"
#include "discovery/VantleResolver.h"
#include "zkAssert.h"

using Vantle::CoIoDescriptor;
using Vantle::CoIoMsgQDescriptor;
using Vantle::CoIoTcpDescriptor;
using Vantle::CoMutexGuard;
using Vantle::CoTcpTaker;

namespace {

// Read once before main, as plain numbers.
int readSetting(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::atoi(text) : fallback;
}

const int s_tcpBufferSize = readSetting("ML_VANTLE_TCP_BUF_SIZE", 0x50000);
const int s_netIoBufferSize = readSetting("ZK_VANTLE_NETIO_BUF_SIZE", 0x40000000);

// The most pieces one gathered write or scattered read takes.
constexpr int kMaxPieces = 8;

// The pieces from `pieces` that one system call may move: at most `limit` bytes, empty
// pieces left out. Returns their number.
int window(const iovec* pieces, int count, std::size_t limit, iovec (&out)[kMaxPieces]) {
    int n = 0;
    for (int i = 0; i < count && n < kMaxPieces && limit > 0; ++i) {
        if (pieces[i].iov_len == 0)
            continue;
        const std::size_t length = std::min(pieces[i].iov_len, limit);
        out[n++] = {pieces[i].iov_base, length};
        limit -= length;
    }
    return n;
}

uint64_t nowUs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

bool setWait(int fd, int option, unsigned ms) {
    timeval wait{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000) * 1000};
    return ::setsockopt(fd, SOL_SOCKET, option, &wait, sizeof wait) == 0;
}

// Moves the pieces on by `moved` bytes; returns the pieces left.
int advance(iovec*& pieces, int count, std::size_t moved) {
    while (count > 0 && moved >= pieces->iov_len) {
        moved -= pieces->iov_len;
        ++pieces;
        --count;
    }
    if (count > 0) {
        pieces->iov_base = static_cast<char*>(pieces->iov_base) + moved;
        pieces->iov_len -= moved;
    }
    return count;
}

// A user as a message names it: the login name, else the number.
std::string userText(uid_t uid) {
    std::string name;
    if (Vantle::CoUser::userIdToName(static_cast<int>(uid), name))
        return name;
    return "uid " + std::to_string(uid);
}

// Root, or the user who serves the node port: the only ones whose socket files and
// directories are trusted.
bool isTrustedOwner(uid_t owner, uid_t server) {
    return owner == 0 || owner == server;
}

// ", who serves node port 7549": what a reason says of the user it names last.
std::string servesNodePort(int nodePort) {
    return ", who serves node port " + std::to_string(nodePort);
}

// The end of a reason that names who should have been found: "not to root, who serves
// node port 7549", "neither to root nor to artist, who serves node port 7549".
std::string notTheServer(uid_t server, int nodePort) {
    if (server == 0)
        return "not to root" + servesNodePort(nodePort);
    return "neither to root nor to " + userText(server) + servesNodePort(nodePort);
}

// The users, "root and artist", "root, artist and editor".
std::string usersText(const std::set<uid_t>& users) {
    std::string text;
    for (auto user = users.begin(); user != users.end(); ++user)
        text += (user == users.begin()            ? ""
                 : std::next(user) == users.end() ? " and "
                                                  : ", ") +
                userText(*user);
    return text;
}

// Why who serves the node port cannot be told, after a look-up that failed with errno.
std::string cannotTellWhoServes(int nodePort) {
    const int error = errno;
    return "who serves node port " + std::to_string(nodePort) +
           " cannot be told: " + Vantle::StringUtil::errnoText(error);
}

// The user who serves a daemon's node port on this host, as far as the local socket file
// needs it, and the sockets by which a process that serves it is known: the socket that
// took the remote-call connection, and the node port's listeners.
struct NodePortServer {
    uid_t user = 0;
    std::vector<unsigned long long> inodes;
};

// Who took the remote-call connection where the manager tells, else the one user the node
// port's listeners belong to; false with the reason when there is none or when several
// users share the port (then it cannot be told which one the client reached).
bool findNodePortServer(VantleDaemonInfoMgr& manager, int nodePort, NodePortServer& server,
                        std::string& why) {
    std::vector<CoTcpTaker::Listener> listeners;
    if (!CoTcpTaker::findListeners(nodePort, listeners)) {
        why = cannotTellWhoServes(nodePort);
        return false;
    }
    std::set<uid_t> users;
    for (const CoTcpTaker::Listener& listener : listeners) {
        server.inodes.push_back(listener.inode);
        users.insert(listener.uid);
    }
    CoTcpTaker::Taker node;
    if (manager.whoTookNodeConnection(node) && node.where == CoTcpTaker::Taker::TAKEN) {
        server.user = *node.users.begin();
        server.inodes.insert(server.inodes.end(), node.inodes.begin(), node.inodes.end());
        return true;
    }
    if (listeners.empty()) {
        why = "nothing on this host listens on node port " + std::to_string(nodePort);
        return false;
    }
    // A listener root made may have been handed to the server's process.
    std::set<uid_t> owners;
    if (users == std::set<uid_t>{0} && CoTcpTaker::findOwners(listeners, owners))
        users = owners;
    if (users.size() == 1) {
        server.user = *users.begin();
        return true;
    }
    why = "node port " + std::to_string(nodePort) +
          " is served by more than one user: " + usersText(users);
    return false;
}

// Whether the process that listens on the connected socket is the server: it runs as the
// user who serves the node port and, where this process may look at it, holds one of the
// sockets of the node port; a listener root made and handed to it is its own. False with
// the reason.
bool isServerBehind(const CoIoMsgQDescriptor& socket, const NodePortServer& server, int nodePort,
                    std::string& why) {
    uid_t peer = 0;
    pid_t process = 0;
    if (!socket.getPeerCredentials(peer, process)) {
        why = "who listens on it cannot be told: " + Vantle::StringUtil::errnoText(errno);
        return false;
    }
    const int holds = CoTcpTaker::processHolds(process, server.inodes);
    if (peer != server.user && !(server.user == 0 && holds == 1)) {
        why = "the process behind it runs as " + userText(peer) + ", not as " +
              userText(server.user) + servesNodePort(nodePort);
        return false;
    }
    if (holds == 0) {
        why = "the process behind it (pid " + std::to_string(process) +
              ") does not serve node port " + std::to_string(nodePort);
        return false;
    }
    return true;
}

// A connection refused or unanswered at `address` (the host a server was named by, where
// its description does not put it): the failure says that the forward lacks the frame
// port, and what to do. Any other failure keeps its own text.
void addForwardHint(const VantleDaemonInfo& info, const char* address, int port,
                    std::string& error) {
    const char* what = nullptr;
    if (error == Vantle::StringUtil::errnoText(ECONNREFUSED))
        what = "nothing listens on ";
    else if (error == Vantle::StringUtil::errnoText(ETIMEDOUT))
        what = "nothing answers on ";
    else
        return;
    // The server's own name: shown escaped and cut short.
    const char* name =
        info.getDisplayName()[0] != '\0' ? info.getDisplayName() : info.getStorageId();
    error = what + std::string(address) + ":" + std::to_string(port) +
            ", the frame port of server '" +
            VantleLogThrottle::escape(name, std::strlen(name), 128) + "'; forward the frame port " +
            std::to_string(port) + " as well, on the same number";
}

// The files already warned about: a socket file that is not used is said once per
// process, not at every request.
void warnOncePerFile(const std::string& path, const std::string& why) {
    static Vantle::CoMutex* const mutex = new Vantle::CoMutex;
    static std::set<std::string>* const warned = new std::set<std::string>;
    // Bounded: a process that meets more files than this says it again for the others.
    constexpr std::size_t kMaxRemembered = 256;
    {
        CoMutexGuard guard(*mutex);
        if (warned->count(path) != 0)
            return;
        if (warned->size() < kMaxRemembered)
            warned->insert(path);
    }
    CO_MSG_WARN("Not using socket pipe file '%s': %s.", path.c_str(), why.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Settings and life

int VantleRawDataClientConnection::getTcpBufferSize() {
    // 0 leaves the system's sizes; a negative size is not one.
    return std::max(s_tcpBufferSize, 0);
}

std::size_t VantleRawDataClientConnection::getNetIoBufferSize() {
    return static_cast<std::size_t>(s_netIoBufferSize > 0 ? s_netIoBufferSize : 0x40000000);
}

VantleRawDataClientConnection::VantleRawDataClientConnection(VantleDaemonInfoMgr& manager)
    : _manager(manager), _stallTimeoutMs(0) {
    setStallTimeoutMs(0);
}

VantleRawDataClientConnection::~VantleRawDataClientConnection() = default;

void VantleRawDataClientConnection::setStallTimeoutMs(unsigned ms) {
    if (ms == 0) {
        const int callTimeoutMs = VantleClientConnection::getDefaultCallTimeoutMs();
        ms = callTimeoutMs > 0 ? static_cast<unsigned>(callTimeoutMs) : kDefaultStallTimeoutMs;
    }
    _stallTimeoutMs = ms;
    if (_socket != nullptr && _socket->isValid())
        ready();
}

void VantleRawDataClientConnection::install(std::unique_ptr<CoIoDescriptor> descriptor) {
    std::unique_ptr<CoIoDescriptor> old;
    {
        CoMutexGuard guard(_socketMutex);
        old = std::move(_socket);
        _socket = std::move(descriptor);
        _fd = -1;
    }
    _textBegin = _textEnd = 0;
    _receiveWaitMs = _sendWaitMs = 0;
}

void VantleRawDataClientConnection::ready() {
    const int fd = _socket->getId();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    _receiveWaitMs = setWait(fd, SO_RCVTIMEO, _stallTimeoutMs) ? _stallTimeoutMs : 0;
    _sendWaitMs = setWait(fd, SO_SNDTIMEO, _stallTimeoutMs) ? _stallTimeoutMs : 0;
    CoMutexGuard guard(_socketMutex);
    _fd = fd;
}

void VantleRawDataClientConnection::attach(int socket) {
    install(std::make_unique<CoIoMsgQDescriptor>(socket));
    ready();
}

// ---------------------------------------------------------------------------------------
// Connecting

bool VantleRawDataClientConnection::isUsableSocketFile(const std::string& path, uid_t server,
                                                       int nodePort, std::string& why) {
    struct stat file {};
    if (::lstat(path.c_str(), &file) != 0) {
        why = Vantle::StringUtil::errnoText(errno);
        return false;
    }
    if (S_ISLNK(file.st_mode)) {
        why = "it is a symbolic link";
        return false;
    }
    if (!S_ISSOCK(file.st_mode)) {
        why = "it is not a socket";
        return false;
    }
    if (!isTrustedOwner(file.st_uid, server)) {
        why = "it belongs to " + userText(file.st_uid) + ", " + notTheServer(server, nodePort);
        return false;
    }
    std::string directory = Vantle::CoFilePath(path).directoryName();
    if (directory.empty())
        directory = ".";
    struct stat parent {};
    if (::lstat(directory.c_str(), &parent) != 0) {
        why = "its directory: " + Vantle::StringUtil::errnoText(errno);
        return false;
    }
    if (!S_ISDIR(parent.st_mode)) {
        why = "its directory is a symbolic link or no directory";
        return false;
    }
    // Whoever owns the directory may remove the server's socket and put another there.
    if (!isTrustedOwner(parent.st_uid, server)) {
        why = "its directory '" + directory + "' belongs to " + userText(parent.st_uid) + ", " +
              notTheServer(server, nodePort);
        return false;
    }
    // Without the sticky bit any user who may write there may have replaced it.
    if ((parent.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (parent.st_mode & S_ISVTX) == 0) {
        why = "its directory is open to other users and not sticky";
        return false;
    }
    return true;
}

bool VantleRawDataClientConnection::connectLocal(const VantleDaemonInfo& info,
                                                 std::string& failure) {
    std::string path;
    try {
        path = info.getFrameMsgQ().c_str();
    } catch (const Vantle::CoException& e) {
        CO_MSG_WARN("Not using a local socket for server '%s' / '%s': %s", info.getDisplayName(),
                    info.getStorageId(), e.what());
        return false;
    }
    struct stat file {};
    if (::lstat(path.c_str(), &file) != 0)
        return false;  // no socket file: the daemon is reached by TCP
    const int nodePort = info.nodePortOrDefault();
    NodePortServer server;
    std::string why;
    if (!findNodePortServer(_manager, nodePort, server, why) ||
        !isUsableSocketFile(path, server.user, nodePort, why)) {
        warnOncePerFile(path, why);
        return false;
    }
    CO_MSG_DEBUG("Connecting to server '%s' / '%s' using '%s'.", info.getDisplayName(),
                 info.getStorageId(), path.c_str());
    auto socket = std::make_unique<CoIoMsgQDescriptor>();
    CoIoMsgQDescriptor& local = *socket;
    install(std::move(socket));
    throwIfStopped(true);
    if (local.open(path)) {
        // Nothing is sent before the process behind the socket is known to be the server.
        if (!isServerBehind(local, server, nodePort, why)) {
            install(nullptr);
            warnOncePerFile(path, why);
            return false;
        }
        failure = local.getLastError();
        if (failure.empty()) {
            ready();
            CO_MSG_DEBUG("Connected to server '%s' / '%s' using '%s'.", info.getDisplayName(),
                         info.getStorageId(), path.c_str());
            return true;
        }
        return false;
    }
    CO_MSG_WARN("Could not connect to socket pipe file '%s': %s", path.c_str(),
                local.getLastError().c_str());
    install(nullptr);
    return false;
}

int VantleRawDataClientConnection::connectTcpTo(const VantleDaemonInfo& info, const char* address,
                                                int port, std::string& error) {
    CO_MSG_DEBUG("Connecting to server '%s' / '%s' using '%s:%u'.", info.getDisplayName(),
                 info.getStorageId(), address, static_cast<unsigned>(port));
    auto socket = std::make_unique<CoIoTcpDescriptor>();
    CoIoTcpDescriptor& tcp = *socket;
    install(std::move(socket));
    // A stop that came before stop() could reach this descriptor ends the connect here;
    // one that comes later reaches its wait.
    throwIfStopped(true);
    const int buffers = getTcpBufferSize();
    if (tcp.connect(address, port, buffers, buffers, kConnectTimeoutSec)) {
        if (!tcp.setNonBlocking(false)) {
            CO_MSG_WARN("Couldn't set socket as blocking: %s",
                        Vantle::StringUtil::errnoText(errno).c_str());
        }
        ready();
        CO_MSG_DEBUG("Connected to server '%s' / '%s'.", info.getDisplayName(),
                     info.getStorageId());
        // Keeps the server's entry fresh; a data connection never starts discovery.
        if (_reportsToProcess) {
            if (const VantleMulticastClient::Ref discovery = VantleMulticastClient::existing())
                discovery->connectedTo(info);
        }
        return 1;
    }
    error = tcp.getLastError();
    // A stop ends the connect; it says nothing about the address.
    if (tcp.wasStopped()) {
        _manager.invalidate();
        install(nullptr);
        CO_THROW(error.c_str());
    }
    // No socket was made (no memory for the address look-up, no descriptor left): a
    // failure of this process, which says nothing about the address and would fail the
    // next address too.
    const bool ours = !tcp.isValid();
    install(nullptr);
    return ours ? -1 : 0;
}

bool VantleRawDataClientConnection::connectTcp(const VantleDaemonInfo& info, std::string& failure) {
    int port = info.getFramePort() != 0 ? info.getFramePort() : kDefaultFramePort;
    if (port < 0 || port > 65535) {
        CO_MSG_WARN("Server '%s' / '%s' names the invalid frame port %d.", info.getDisplayName(),
                    info.getStorageId(), port);
        return false;
    }
    const int nodePort = info.nodePortOrDefault();
    std::vector<std::string> tried;
    bool failed = false;
    // Addresses that served, where another user's socket took the connection: each is said
    // once, as the failure of the connect or, when it is not that, as a warning.
    std::vector<std::string> refusals;
    auto ended = [&](bool connected) {
        for (const std::string& refusal : refusals) {
            if (connected || refusal != failure)
                CO_MSG_WARN("%s.", refusal.c_str());
        }
        return connected;
    };
    // Named by an address and port that are not the server's own, its frames go to that
    // address at its frame port: a failure there says what the forward lacks.
    const bool throughForward = _manager.isReachedThroughForward();
    // 1 connected, 0 go on, -1 stop trying.
    auto attempt = [&](const char* address, bool flagged) {
        std::string error;
        // On this host, who took the connection is asked before anything is sent: not who
        // listens on the port, which may have changed since.
        int outcome = connectTcpTo(info, address, port, error);
        if (outcome > 0 && !isTakenByServer(address, port, nodePort, throughForward, error)) {
            install(nullptr);
            outcome = 2;
        }
        if (outcome == 2) {
            // The address serves; another user's socket is what is refused.
            refusals.push_back(error);
            if (!failed) {
                failure = error;
                failed = true;
            }
            return 0;
        }
        if (outcome > 0) {
            if (flagged && _reportsToProcess)
                VantleResolver::clearInaccessibleIP(address);
            return 1;
        }
        if (outcome == 0 && throughForward)
            addForwardHint(info, address, port, error);
        if (!failed && !error.empty()) {
            failure = error;
            failed = true;
        }
        if (outcome < 0) {
            failure = error;
            return -1;
        }
        if (_reportsToProcess)
            VantleResolver::flagInaccessibleIP(address);
        return 0;
    };
    {
        VantleResolver resolver(info);
        for (unsigned i = 0;; ++i) {
            const char* address = resolver.getIP(VantleResolver::DATA, i);
            if (address[0] == '\0')
                break;
            tried.emplace_back(address);
            const int outcome = attempt(address, false);
            if (outcome != 0)
                return ended(outcome > 0);
        }
    }
    // The addresses the resolver left out for an earlier failure: a server that listens
    // again is reached at once, and a failure says what the connection met.
    Vantle::CoNetworkConfig& config = Vantle::CoNetworkConfig::getInstance();
    for (unsigned i = 0; i < VantleDaemonInfo::kMaxIPs; ++i) {
        const char* address = info.getDataIP(i);
        if (address[0] == '\0')
            break;
        if (std::find(tried.begin(), tried.end(), address) != tried.end() ||
            !config.isIPInValidRange(address))
            continue;
        tried.emplace_back(address);
        const int outcome = attempt(address, true);
        if (outcome != 0)
            return ended(outcome > 0);
    }
    return ended(false);
}

bool VantleRawDataClientConnection::findNodePortUsers(const sockaddr& at, int nodePort,
                                                      std::set<uid_t>& users, bool& elsewhere,
                                                      std::string& why) {
    elsewhere = false;
    CoTcpTaker::Taker node;
    if (_manager.whoTookNodeConnection(node)) {
        switch (node.where) {
            case CoTcpTaker::Taker::ELSEWHERE:
            case CoTcpTaker::Taker::LEFT:
                elsewhere = true;
                return true;
            case CoTcpTaker::Taker::TAKEN:
            case CoTcpTaker::Taker::QUEUED:
                users = node.users;
                return true;
            default:
                break;  // the node port's listeners tell
        }
    }
    // Those that could have taken a connection to the address the frames went to.
    std::vector<CoTcpTaker::Listener> listeners;
    if (!CoTcpTaker::findListeners(nodePort, listeners)) {
        why = cannotTellWhoServes(nodePort);
        return false;
    }
    // Where none could, the remote calls went to another address of this host: any of
    // the port's listeners may have taken them.
    const bool anyCould =
        std::any_of(listeners.begin(), listeners.end(),
                    [&](const CoTcpTaker::Listener& l) { return l.couldTake(at); });
    listeners.erase(
        std::remove_if(listeners.begin(), listeners.end(),
                       [&](const CoTcpTaker::Listener& l) { return anyCould && !l.couldTake(at); }),
        listeners.end());
    if (listeners.empty()) {
        why = "nothing on this host listens on node port " + std::to_string(nodePort);
        return false;
    }
    if (!CoTcpTaker::findOwners(listeners, users)) {
        why = cannotTellWhoServes(nodePort);
        return false;
    }
    return true;
}

bool VantleRawDataClientConnection::isTakenByServer(const char* address, int port, int nodePort,
                                                    bool throughForward, std::string& why) {
    const std::string refused =
        "Not sending frames to " + std::string(address) + ":" + std::to_string(port) + ": ";
    CoTcpTaker::Taker frame;
    CoTcpTaker::whoTook(_fd, frame, [this](std::chrono::microseconds pause) {
        throwIfStopped(true);
        std::this_thread::sleep_for(pause);
    });
    switch (frame.where) {
        case CoTcpTaker::Taker::ELSEWHERE:
        case CoTcpTaker::Taker::LEFT:  // by the host's routing, which only root sets
            return true;
        case CoTcpTaker::Taker::UNTOLD:
            // Where the system cannot tell (the macOS bodies), it is not asked.
            if (frame.error == ENOSYS)
                return true;
            why = refused + "who took the connection cannot be told: " +
                  Vantle::StringUtil::errnoText(frame.error);
            return false;
        case CoTcpTaker::Taker::CLOSED:
            why = refused + "the connection was closed as soon as it was taken";
            return false;
        case CoTcpTaker::Taker::GONE:
            why = refused + "the listener that held the connection is gone";
            return false;
        case CoTcpTaker::Taker::TAKEN:
        case CoTcpTaker::Taker::QUEUED:
            break;
    }
    // Root's socket, or root's alone: root may read every user's frames anyway.
    const std::set<uid_t>& takers = frame.users;
    if (takers == std::set<uid_t>{0})
        return true;
    std::set<uid_t> servers;
    bool elsewhere = false;
    std::string reason;
    if (!findNodePortUsers(reinterpret_cast<const sockaddr&>(frame.peer), nodePort, servers,
                           elsewhere, reason)) {
        why = refused + reason;
        return false;
    }
    if (!elsewhere && servers.size() > 1) {
        why = refused + "node port " + std::to_string(nodePort) +
              " is served by more than one user: " + usersText(servers);
        return false;
    }
    std::set<uid_t> others;
    for (uid_t taker : takers) {
        if (elsewhere || servers.count(taker) == 0)
            others.insert(taker);
    }
    if (others.empty())
        return true;
    const std::string forward = "; forward the frame port " + std::to_string(port) + " as well";
    const std::string node = std::to_string(nodePort);
    const std::string holders = others.size() == 1
                                    ? "another user, " + usersText(others) + ", holds"
                                    : "other users, " + usersText(others) + ", hold";
    if (elsewhere) {
        why = refused + (throughForward ? "the frame port is listened on by " + usersText(others) +
                                              " on this host, and the server is not on this "
                                              "host" +
                                              forward
                                        : holders +
                                              " the frame port on this host, and the server is "
                                              "not on this host");
    } else if (throughForward) {
        why = refused + "the frame port is listened on by " + usersText(others) + ", not by " +
              usersText(servers) + ", who listens on node port " + node + forward;
    } else {
        why = refused + holders + " the frame port; node port " + node + " is served by " +
              usersText(servers);
    }
    return false;
}

// A step of the request in progress. One that throws ends the request: its connection
// was dropped, or the request never went out on it; either way a stop has nothing of it
// left to end, and must not take an idle connection from the next request.
class VantleRawDataClientConnection::Step {
public:
    explicit Step(VantleRawDataClientConnection& connection)
        : _connection(connection), _unwinding(std::uncaught_exceptions()) {
        _connection.underWay();
    }
    ~Step() {
        if (std::uncaught_exceptions() > _unwinding)
            _connection.idle();
    }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

private:
    VantleRawDataClientConnection& _connection;
    const int _unwinding;
};

void VantleRawDataClientConnection::connectForRequest() {
    // Forgotten before the request is under way: a stop from then on ends the connect.
    _stopped = false;
    const Step step(*this);
    connect();
}

void VantleRawDataClientConnection::connect() {
    const VantleDaemonInfo* info = _manager.getDaemonInfo();
    if (info == nullptr)
        CO_THROW(_manager.lastError());
    std::string failure = "No data interface found";
    if (info->isLocal() && connectLocal(*info, failure))
        return;
    if (connectTcp(*info, failure))
        return;
    _manager.invalidate();
    install(nullptr);
    CO_THROW(failure.c_str());
}

void VantleRawDataClientConnection::disconnect() {
    _manager.invalidate();
    install(nullptr);
    idle();
}

bool VantleRawDataClientConnection::isConnected() {
    return _socket != nullptr && _socket->isActive();
}

void VantleRawDataClientConnection::stop() {
    // What the socket's stop tells is told once the mutex is released: a log callback may
    // stop this connection again.
    const Vantle::CoMsg::Hold hold;
    CoMutexGuard guard(_socketMutex);
    // An idle connection is left as it is: shut down, it would cost the next request a new
    // connection.
    if (!_requestUnderWay)
        return;
    _stopped = true;
    // A connect ends through the descriptor's wait, a transfer by the shutdown: the
    // stream is out of step after it anyway.
    if (_socket != nullptr)
        _socket->stop();
    if (_fd >= 0)
        ::shutdown(_fd, SHUT_RDWR);
}

void VantleRawDataClientConnection::underWay() {
    // Written by this thread alone, so read here without the mutex.
    if (_requestUnderWay)
        return;
    CoMutexGuard guard(_socketMutex);
    _requestUnderWay = true;
}

void VantleRawDataClientConnection::idle() {
    if (!_requestUnderWay)
        return;
    CoMutexGuard guard(_socketMutex);
    _requestUnderWay = false;
}

void VantleRawDataClientConnection::throwIfStopped(bool connecting) {
    const bool callStopped = _callStops != nullptr && _callStops->load() != *_callStopsBefore;
    if (!_stopped && !callStopped)
        return;
    // A connection in step, before a request, stays.
    if (connecting) {
        _manager.invalidate();
        install(nullptr);
    }
    CO_THROW(Vantle::StringUtil::errnoText(ECONNABORTED).c_str());
}

void VantleRawDataClientConnection::startRequest() {
    // A stop of the owner's call counts from the call's beginning, not from this request's.
    throwIfStopped(false);
    _deadlineUs = 0;
    if (_socket != nullptr) {
        // Bytes before a request can only be the rest of an earlier reply: a stream out
        // of step, which no request can use.
        std::size_t left = buffered();
        if (left == 0) {
            char peek;
            const ssize_t n = ::recv(_socket->getId(), &peek, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                _deadlineUs = nowUs() + uint64_t{_stallTimeoutMs} * 1000;
                return;
            }
            left = n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        if (left != 0)
            CO_MSG_WARN("Replacing a data connection that holds bytes no request asked for.");
        install(nullptr);
    }
    connect();
    // The connect had its own time-out: the exchange starts now.
    _deadlineUs = nowUs() + uint64_t{_stallTimeoutMs} * 1000;
}

void VantleRawDataClientConnection::allow(std::size_t bytes) {
    if (_deadlineUs != 0)
        _deadlineUs += static_cast<uint64_t>(bytes) * 1000000 / kFloorBytesPerSecond;
}

bool VantleRawDataClientConnection::limitWait(int option, unsigned& current) {
    unsigned wait = _stallTimeoutMs;
    if (_deadlineUs != 0) {
        const uint64_t now = nowUs();
        if (now >= _deadlineUs)
            return false;
        const uint64_t leftMs = (_deadlineUs - now + 999) / 1000;
        if (leftMs < wait)
            wait = static_cast<unsigned>(leftMs);
    }
    if (wait != current) {
        if (!setWait(_socket->getId(), option, wait))
            return true;  // the stall time stays: the deadline is checked at the next wait
        current = wait;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Moving bytes

long VantleRawDataClientConnection::sendAll(iovec* pieces, int count) {
    CoIoDescriptor& io = *_socket;
    const int fd = io.getId();
    const std::size_t limit = getNetIoBufferSize();
    std::size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += pieces[i].iov_len;
    while (count > 0) {
        iovec part[kMaxPieces];
        msghdr message{};
        message.msg_iov = part;
        message.msg_iovlen = static_cast<std::size_t>(window(pieces, count, limit, part));
        if (message.msg_iovlen == 0)
            break;
        if (!limitWait(SO_SNDTIMEO, _sendWaitMs)) {
            io.setLastError(CoIoDescriptor::IO_TIMEDOUT);  // the exchange is out of time
            return -1;
        }
        const ssize_t sent = ::sendmsg(fd, &message, Vantle::kSendNoSignal);
        if (sent > 0) {
            count = advance(pieces, count, static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            io.setLastError(CoIoDescriptor::IO_TIMEDOUT);  // nothing moved for the stall time
        else
            io.setLastError(sent < 0 && errno == EPIPE ? CoIoDescriptor::IO_CONNRESET
                                                       : CoIoDescriptor::IO_SYSTEM);
        return -1;
    }
    return static_cast<long>(total);
}

long VantleRawDataClientConnection::receive(iovec* pieces, int count) {
    CoIoDescriptor& io = *_socket;
    iovec part[kMaxPieces];
    msghdr message{};
    message.msg_iov = part;
    message.msg_iovlen =
        static_cast<std::size_t>(window(pieces, count, getNetIoBufferSize(), part));
    for (;;) {
        if (!limitWait(SO_RCVTIMEO, _receiveWaitMs)) {
            io.setLastError(CoIoDescriptor::IO_TIMEDOUT);  // the exchange is out of time
            return -1;
        }
        const ssize_t received = ::recvmsg(io.getId(), &message, 0);
        if (received >= 0)
            return static_cast<long>(received);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            io.setLastError(CoIoDescriptor::IO_TIMEDOUT);  // nothing came for the stall time
        else
            io.setLastError(CoIoDescriptor::IO_SYSTEM);
        return -1;
    }
}

void VantleRawDataClientConnection::fail(const char* message) {
    // The text may live in the descriptor that goes now.
    char text[256];
    std::snprintf(text, sizeof text, "%s", message);
    _manager.invalidate();
    install(nullptr);
    CO_THROW(text);
}

void VantleRawDataClientConnection::failWrite(long sent, std::size_t size) {
    if (_stopped)
        _socket->setLastError(CoIoDescriptor::IO_CONNABORTED);
    const std::string error = _socket->getLastError();
    _manager.invalidate();
    install(nullptr);
    CO_THROW(error.c_str(), "ret: %d writing %d bytes", static_cast<int>(sent),
             static_cast<int>(size));
}

void VantleRawDataClientConnection::failRead(long received) {
    // A stop shuts the socket down: what the read then sees is the stop.
    if (_stopped)
        _socket->setLastError(CoIoDescriptor::IO_CONNABORTED);
    else if (received == 0)
        fail("Connection closed");
    char text[256];
    std::snprintf(text, sizeof text, "Cannot read data on socket: %s",
                  _socket->getLastError().c_str());
    fail(text);
}

void VantleRawDataClientConnection::write(const void* data, std::size_t size) {
    const Piece piece{data, size};
    writeGathered(&piece, 1);
}

void VantleRawDataClientConnection::writeGathered(const Piece* pieces, std::size_t count) {
    ZK_HARD_ASSERT(count <= static_cast<std::size_t>(kMaxPieces));
    // Forgotten before the request is under way: a stop from then on ends it.
    _stopped = false;
    const Step step(*this);
    startRequest();
    iovec vector[kMaxPieces];
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        vector[i] = {const_cast<void*>(pieces[i].data), pieces[i].size};
        total += pieces[i].size;
    }
    if (total == 0)
        return;
    allow(total);
    const long sent = sendAll(vector, static_cast<int>(count));
    if (sent < 0)
        failWrite(sent, total);
}

void VantleRawDataClientConnection::writeMore(const void* data, std::size_t size) {
    if (size == 0)
        return;
    const Step step(*this);
    if (_socket == nullptr)
        CO_THROW("Connection closed");
    // The peer waits for the rest of the request: a stop leaves it out of step.
    throwIfStopped(true);
    allow(size);
    iovec vector{const_cast<void*>(data), size};
    const long sent = sendAll(&vector, 1);
    if (sent < 0)
        failWrite(sent, size);
}

void VantleRawDataClientConnection::readExactly(char* buffer, std::size_t size) {
    const std::size_t taken = std::min(buffered(), size);
    if (taken != 0) {
        std::memcpy(buffer, _text + _textBegin, taken);
        _textBegin += taken;
        if (_textBegin == _textEnd)
            _textBegin = _textEnd = 0;
    }
    std::size_t done = taken;
    while (done < size) {
        // The text buffer is empty here: bytes behind the wanted ones land in it, in the
        // same system call, for the next read of the reply or for finishReply to find.
        iovec pieces[2] = {{buffer + done, size - done}, {_text, kTextBufferSize}};
        const long received = receive(pieces, 2);
        if (received <= 0)
            failRead(received);
        const std::size_t got = static_cast<std::size_t>(received);
        if (got > size - done) {
            _textBegin = 0;
            _textEnd = got - (size - done);
        }
        done += std::min(got, size - done);
    }
}

void VantleRawDataClientConnection::read(void* buffer, std::size_t size) {
    const Step step(*this);
    if (_socket == nullptr)
        connect();
    allow(size);
    readExactly(static_cast<char*>(buffer), size);
}

bool VantleRawDataClientConnection::readText(char* out, std::size_t maxLength) {
    ZK_HARD_ASSERT(maxLength < kTextBufferSize);
    const Step step(*this);
    if (_socket == nullptr)
        connect();
    for (;;) {
        const char* begin = _text + _textBegin;
        const std::size_t available = buffered();
        const std::size_t scanned = std::min(available, maxLength + 1);
        if (const void* end = std::memchr(begin, '\0', scanned)) {
            const std::size_t length =
                static_cast<std::size_t>(static_cast<const char*>(end) - begin);
            std::memcpy(out, begin, length + 1);
            _textBegin += length + 1;
            if (_textBegin == _textEnd)
                _textBegin = _textEnd = 0;
            return true;
        }
        if (available > maxLength) {
            std::memcpy(out, begin, maxLength);
            out[maxLength] = '\0';
            disconnect();
            return false;
        }
        if (_textBegin != 0) {
            std::memmove(_text, begin, available);
            _textBegin = 0;
            _textEnd = available;
        }
        iovec room{_text + _textEnd, kTextBufferSize - _textEnd};
        const long received = receive(&room, 1);
        if (received <= 0)
            failRead(received);
        _textEnd += static_cast<std::size_t>(received);
    }
}

bool VantleRawDataClientConnection::readCodeThenData(char* code, std::size_t maxCodeLength,
                                                     void* buffer, std::size_t size) {
    ZK_HARD_ASSERT(maxCodeLength < kTextBufferSize);
    const Step step(*this);
    char* const data = static_cast<char*>(buffer);
    bool lost = false;
    allow(size);
    if (size != 0 && buffered() == 0) {
        if (_socket == nullptr)
            connect();
        // The code and the frame in one system call, and a failure that leaves the caller's
        // buffer as it was: the first maxCodeLength + 1 bytes, room for the longest code,
        // go to the text buffer, the rest of the frame straight into the caller's buffer
        // and what comes behind it into the rest of the text buffer. The success code is
        // one NUL byte: the frame's first bytes are then copied out of the text buffer.
        const std::size_t head = std::min(size, maxCodeLength);
        iovec pieces[3] = {{_text, 1 + head},
                           {data + head, size - head},
                           {_text + 1 + head, kTextBufferSize - 1 - head}};
        const long received = receive(pieces, 3);
        if (received <= 0)
            failRead(received);
        const std::size_t got = static_cast<std::size_t>(received);
        const std::size_t inHead = std::min(got, 1 + head);              // in _text
        const std::size_t direct = std::min(got - inHead, size - head);  // in data + head
        const std::size_t spilled = got - inHead - direct;               // in _text + 1 + head
        if (_text[0] == '\0') {
            code[0] = '\0';
            std::memcpy(data, _text + 1, inHead - 1);
            if (spilled != 0) {
                _textBegin = 1 + head;
                _textEnd = 1 + head + spilled;
                return true;  // the frame is whole, and bytes came behind it
            }
            _textBegin = _textEnd = 0;
            const std::size_t done = inHead - 1 + direct;
            readExactly(data + done, size - done);
            return true;
        }
        // A failure text, in the text buffer. Bytes that reached the caller's buffer came
        // after the longest code: the stream is out of step.
        _textBegin = 0;
        _textEnd = direct == 0 ? got : inHead;
        lost = direct != 0;
    }
    if (!readText(code, maxCodeLength))
        return false;
    if (code[0] != '\0') {
        if (lost)
            disconnect();  // bytes behind the failure were taken and cannot be given back
        return false;
    }
    readExactly(data, size);
    return true;
}

bool VantleRawDataClientConnection::finishReply() {
    idle();
    if (buffered() == 0)
        return true;
    CO_MSG_WARN("Dropping a data connection: %zu bytes came behind the reply.", buffered());
    disconnect();
    return false;
}

const char* VantleRawDataClientConnection::outOfStepText() {
    return "The server sent more than the reply holds: the data connection was out of step";
}

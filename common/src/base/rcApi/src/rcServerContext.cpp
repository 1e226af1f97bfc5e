#include "rcServerContext.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>

#include "CoException.h"
#include "CoMsgBuilder.h"
#include "CoTime.h"
#include "StringUtil.h"
#include "envVar.h"
#include "rcSysCalls.h"
#include "zkAssert.h"

namespace Vantle {

namespace {

constexpr const char* kRefused = "Invalid client info, breaking connection";

// How long a connection may stay without a login, and how many may wait for theirs at
// once; 0 or less: no limit. A connection that never logs in holds a descriptor and a
// client for nothing, and enough of them lock out every client that would log in.
EnvVar<int> s_loginTimeoutMs("ZK_RC_LOGIN_TIMEOUT_MS", 5000);
RegEnvVar<int> s_loginTimeoutMsReg(__FILE__, s_loginTimeoutMs);
EnvVar<int> s_maxPendingLogins("ZK_RC_MAX_PENDING_LOGINS", 64);
RegEnvVar<int> s_maxPendingLoginsReg(__FILE__, s_maxPendingLogins);
// Fork mode: how many connections may be served by processes of their own at once; 0 or
// less: no limit. Beyond it a new connection is refused.
EnvVar<int> s_maxForkedConns("ZK_RC_MAX_FORKED_CONNS", 128);
RegEnvVar<int> s_maxForkedConnsReg(__FILE__, s_maxForkedConns);

int64_t steadyUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string peerOf(const CoIoDescriptor& descriptor) {
    std::string peer;
    descriptor.getPeerIP(peer);
    return peer;
}

// The capacity a connection's emptied reply queue keeps; the room a large reply took is
// given back.
constexpr size_t kKeptOutputCapacity = 65536;

// The object ID of a request; a text beyond the int range names no object that can exist.
int parseObjectId(const char* text) {
    errno = 0;
    const long id = std::strtol(text, nullptr, 10);
    if (errno == ERANGE || id > INT_MAX || id < INT_MIN)
        return id < 0 ? INT_MIN : INT_MAX;
    return static_cast<int>(id);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// rcMethod

rcMethod::rcMethod(rcServerContext& context, const char* name, Callback callback,
                   const rcParam::Type& resultType, const rcParam::Info* params, Type type)
    : _context(&context),
      _name(name == nullptr ? "" : name),
      _callback(callback),
      _resultType(&resultType),
      _params(params),
      _type(type) {}

const rcParam::Info* rcMethod::getDudParamList() {
    static const rcParam::Info dud[] = {{nullptr, nullptr}};
    return dud;
}

bool rcMethod::callMethod(void* target, const char* valueText, std::string& text) const {
    const rcParam::Array args(_params, valueText);
    const std::unique_ptr<rcParam> result = _resultType->create();
    try {
        if (_callback(target, *this, args, *result)) {
            text = result->stringValue();
            return true;
        }
        text = _errorText;
        return false;
    } catch (const CoException& e) {
        text = e.what();
    } catch (const std::exception& e) {
        text = e.what();
    } catch (const char* s) {  // also takes a thrown char*
        text = s != nullptr ? s : "Unknown error";
    } catch (int v) {
        text = StringUtil::sprintf("%d", v);
    } catch (short v) {
        text = StringUtil::sprintf("%d", v);
    } catch (unsigned int v) {
        text = StringUtil::sprintf("%u", v);
    } catch (unsigned short v) {
        text = StringUtil::sprintf("%u", v);
    } catch (char v) {
        text = StringUtil::sprintf("%hhd", v);
    } catch (unsigned char v) {
        text = StringUtil::sprintf("%hhu", v);
    } catch (long v) {
        text = StringUtil::sprintf("%ld", v);
    } catch (unsigned long v) {
        text = StringUtil::sprintf("%lu", v);
    } catch (long long v) {
        text = StringUtil::sprintf("%lld", v);
    } catch (unsigned long long v) {
        text = StringUtil::sprintf("%llu", v);
    } catch (...) {
        text = "Unknown error";
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// rcServerContext::Client

rcServerContext::Client::Client(std::unique_ptr<CoIoTcpDescriptor> descriptor,
                                rcServerContext& context)
    : CoIoHandler(INTEREST_READ),
      _descriptor(std::move(descriptor)),
      _context(context),
      _connInfo(0ULL),
      _acceptedUs(steadyUs()) {
    _command.setMaxLineLength(rcMaxLoginLineLength);
}

rcServerContext::Client::~Client() = default;

bool rcServerContext::Client::handleRead() {
    if (_outputSent < _output.size())
        return flushOutput();  // only a hang-up is reported while replies wait
    char buffer[8192];
    const int n = _descriptor->nonBlockingRead(buffer, sizeof buffer - 1);
    if (n < 0)
        return dropConnection(nullptr);
    for (int i = 0; i < n; ++i) {
        try {
            if (!_command.appendChar(buffer[i]))
                continue;
        } catch (const CoException& e) {
            // A line without end, logged in or not: the connection cannot be read further.
            return dropConnection(e.what());
        }
        // The whole name: "_login" followed by a NUL and more is another method.
        if (!_connInfo.isValid() &&
            std::string_view(_command.method().data(), _command.method().length()) !=
                rcSysCalls::CALL_LOGIN)
            return dropConnection(kRefused);

        _context.processCommand(_command, this);
        if (_command.type() == rcCommand::SYNC) {
            if (_currentMethod == nullptr || _currentMethod->getType() == rcMethod::IMMEDIATE) {
                // processCommand gave the last result the code "ok" or "error": it is the
                // reply as it stands, without a copy.
                const bool written = writeReply(_context._lastResult);
                _context.lastResultSent();
                if (!written)
                    return false;
            } else {
                _delayedReplyOwed = true;
            }
        } else if (_currentMethod != nullptr) {
            // An asynchronous call is never answered, delayed or not.
            _delayedReplyOwed = false;
        }
        _command.reset();
        if (!_connInfo.isValid())
            return dropConnection(kRefused);
        _context.loginDone(*this);
        _command.setMaxLineLength(rcMaxLineLength);
    }
    return true;
}

bool rcServerContext::Client::handleWrite() {
    return flushOutput();
}

void rcServerContext::Client::handleError() {
    _context.handleError(_descriptor.get());
    // Closed at once: an open socket of a dropped client would stay until the server goes.
    dropConnection(nullptr);
}

bool rcServerContext::Client::returnFromDelayedCommand(rcResult& result) {
    if (_currentMethod == nullptr || _currentMethod->getType() != rcMethod::DELAYED ||
        !_delayedReplyOwed) {
        CO_MSG_ERROR("Trying to do a delayed return for a client that isn't waiting for it.");
        return false;
    }
    // One reply per call: a second one would answer the client's next call.
    _delayedReplyOwed = false;
    return writeReply(result);
}

void rcServerContext::Client::setConnectionInfo(const rcConnectionInfo& info) {
    _connInfo.setTimestamp(static_cast<unsigned>(CoTime::getTime() / 1000000));
    _connInfo.setClientInfo(info, _descriptor.get());
    _connInfo.logConnection();
}

bool rcServerContext::Client::dropConnection(const char* reason) {
    if (reason != nullptr)
        CO_MSG_ERROR("%s", reason);
    if (_descriptor->isValid()) {
        // Out of the loop before the socket closes (see rcAppContext); the server frees
        // the client at the end of the loop's pass.
        _context.unregisterIOHandler(this);
        _context.loginDone(*this);
        _descriptor->close();
        _context._closedClients.push_back(getId());
    }
    return false;
}

bool rcServerContext::Client::writeReply(const rcResult& result) {
    result.appendTo(_output);
    return flushOutput();
}

bool rcServerContext::Client::flushOutput() {
    while (_outputSent < _output.size()) {
        // Written by length: a NUL in a result must not cut the line before its line feed.
        const size_t left = _output.size() - _outputSent;
        const int n = _descriptor->nonBlockingWrite(
            _output.data() + _outputSent, static_cast<unsigned>(std::min<size_t>(left, INT_MAX)));
        if (n < 0) {
            handleError();
            return false;
        }
        if (n == 0) {
            setInterest(INTEREST_WRITE);
            return true;
        }
        _outputSent += static_cast<size_t>(n);
    }
    _outputSent = 0;
    if (_output.capacity() > kKeptOutputCapacity)
        std::string().swap(_output);
    else
        _output.clear();
    setInterest(INTEREST_READ);
    return true;
}

// ---------------------------------------------------------------------------------------
// rcServerContext::ChildWatch

// One process of a forking server, watched in the loop through a descriptor that becomes
// readable when the process ends, so that it is reaped at once and not left a zombie.
class rcServerContext::ChildWatch : public CoIoHandler {
public:
    ChildWatch(rcServerContext& server, int pid, int processFd)
        : CoIoHandler(processFd >= 0 ? INTEREST_READ : 0), _server(server), _pid(pid) {
        if (processFd >= 0)
            _descriptor.setId(processFd);
    }

    const CoIoDescriptor* descriptor() const override { return &_descriptor; }
    CoIoDescriptor* descriptor() override { return &_descriptor; }
    bool handleRead() override {
        if (!reap())
            return true;
        _server._endedChildren.push_back(_pid);
        return false;
    }

    // True once the process has ended and been waited for (or is no child of ours).
    bool reap() {
        int status = 0;
        const pid_t done = ::waitpid(_pid, &status, WNOHANG);
        return done == _pid || (done < 0 && errno == ECHILD);
    }
    int pid() const { return _pid; }

private:
    rcServerContext& _server;
    const int _pid;
    CoIoDescriptor _descriptor;  // the process's descriptor; none when it could not be had
};

// ---------------------------------------------------------------------------------------
// rcServerContext

rcServerContext::rcServerContext(int port) : CoIoTcpServerHandler(port, 0, 0) {
    const std::string& error = serverDescriptor().getLastError();
    if (!error.empty()) {
        CO_MSG_ERROR("Unable to set-up port %d to accept connections: %s", port, error.c_str());
        return;
    }
    if (serverDescriptor().isValid())
        initSC();
}

rcServerContext::rcServerContext(int lowPort, int highPort)
    : CoIoTcpServerHandler(lowPort, highPort, 0, 0) {
    const std::string& error = serverDescriptor().getLastError();
    if (!error.empty()) {
        CO_MSG_ERROR("Unable to find port in range %d to %d accept connections: %s", lowPort,
                     highPort, error.c_str());
        return;
    }
    if (serverDescriptor().isValid())
        initSC();
}

rcServerContext::~rcServerContext() {
    _currentClient = nullptr;
    _pendingLogins.clear();
    for (const auto& [id, client] : _clients)
        unregisterIOHandler(client.get());
    _clients.clear();
    reapChildren();
}

void rcServerContext::initSC() {
    _valid = true;
    rcSysCalls::registerSysCallHandler(*this);
    registerIOHandler(static_cast<CoIoTcpServerHandler*>(this));
}

bool rcServerContext::registerMethod(const rcMethod& method) {
    if (_methods.count(method.getName()) != 0) {
        CO_MSG_ERROR("Method '%s' already registered", method.getName().c_str());
        return false;
    }
    _methods.emplace(method.getName(), method);
    return true;
}

bool rcServerContext::registerObject(int id, void* target) {
    CoMutexGuard guard(_objectsMutex);
    if (id == 0) {
        CO_MSG_ERROR("Reserved object Id");
        return false;
    }
    if (_objects.count(id) != 0) {
        CO_MSG_ERROR("Object '%d' already registered", id);
        return false;
    }
    _objects.emplace(id, target);
    return true;
}

bool rcServerContext::unregisterObject(int id) {
    CoMutexGuard guard(_objectsMutex);
    return _objects.erase(id) != 0;
}

void rcServerContext::processCommand(rcCommand& command, Client* client) {
    ZK_HARD_ASSERT(client);
    _currentClient = client;
    // Meaningful only while the callback runs; the client may be gone afterwards.
    struct ClearCurrent {
        Client*& current;
        ~ClearCurrent() { current = nullptr; }
    } clearCurrent{_currentClient};

    const bool sync = command.type() == rcCommand::SYNC;
    const CoStringBuilder& name = command.method();
    const auto method = _methods.find(std::string_view(name.data(), name.length()));
    if (method == _methods.end()) {
        client->setCurrentMethod(nullptr);
        if (sync) {
            _lastResult.setCode(rcResult::ERROR);
            _lastResult.value().text().setValue("Unknown method: " + command.method().str());
        }
        return;
    }
    const int objectId = parseObjectId(command.objectId().c_str());
    void* target = nullptr;
    if (objectId != 0) {
        CoMutexGuard guard(_objectsMutex);
        const auto object = _objects.find(objectId);
        if (object == _objects.end()) {
            client->setCurrentMethod(nullptr);
            if (sync) {
                _lastResult.setCode(rcResult::ERROR);
                _lastResult.value().text().setValue(
                    StringUtil::sprintf("Invalid Object: %d", objectId));
            }
            return;
        }
        target = object->second;
    }

    client->setCurrentMethod(&method->second);
    std::string text;
    const bool ok = method->second.callMethod(target, command.value().text().c_str(), text);
    if (sync && method->second.getType() == rcMethod::IMMEDIATE) {
        _lastResult.setCode(ok ? rcResult::OK : rcResult::ERROR);
        _lastResult.value().text().setValue(text);
    }
}

void rcServerContext::waitForReturnValue(rcResult& result) const {
    result.setCode(_lastResult.codeText() == "ok" ? rcResult::OK : rcResult::ERROR);
    result.value().text().setValue(_lastResult.value().str());
}

void rcServerContext::returnFromDelayedCommand(unsigned int clientId, bool ok, const char* text) {
    Client* client = findClient(clientId);
    if (client == nullptr || !client->isOpen())
        return;
    _lastResult.setCode(ok ? rcResult::OK : rcResult::ERROR);
    _lastResult.value().text() = text;
    client->returnFromDelayedCommand(_lastResult);
    lastResultSent();
}

void rcServerContext::lastResultSent() {
    // One large reply must not stay with the process until the next one replaces it.
    _lastResult.value().clear();
}

rcServerContext::Client* rcServerContext::findClient(unsigned int clientId) const {
    const auto client = _clients.find(clientId);
    return client != _clients.end() ? client->second.get() : nullptr;
}

bool rcServerContext::isIdValid(unsigned int clientId) const {
    const Client* client = findClient(clientId);
    return client != nullptr && client->isOpen();
}

size_t rcServerContext::getClientCount() const {
    size_t open = 0;
    for (const auto& [id, client] : _clients)
        open += client->isOpen() ? 1 : 0;
    return open;
}

unsigned int rcServerContext::getCurrentClientId() const {
    return _currentClient != nullptr ? _currentClient->getId() : 0;
}

const rcConnectionInfo* rcServerContext::getCurrentConnectionInfo() const {
    return _currentClient != nullptr ? &_currentClient->getConnectionInfo() : nullptr;
}

void rcServerContext::setCurrentConnectionInfo(const rcConnectionInfo& info) {
    if (_currentClient != nullptr)
        _currentClient->setConnectionInfo(info);
}

bool rcServerContext::isLoginCommand(const rcCommand& command) const {
    if (command.method().str() != rcSysCalls::CALL_LOGIN)
        return false;
    return rcConnectionInfo(command.value().text().c_str(), nullptr).getVersion() != 0;
}

bool rcServerContext::acceptConnectionInfo(const rcConnectionInfo&) {
    return true;
}

bool rcServerContext::handleConnection(std::unique_ptr<CoIoTcpDescriptor> connection) {
    const int maxPending = s_maxPendingLogins.getValue();
    if (maxPending > 0 && _pendingLogins.size() >= static_cast<size_t>(maxPending)) {
        // The oldest has had the longest to log in; a client that logs in at once keeps
        // its chance however many idle connections come.
        Client& oldest = *_pendingLogins.front();
        CO_MSG_WARN("%zu connections wait for their login, breaking the oldest (from %s)",
                    _pendingLogins.size(), peerOf(*oldest.descriptor()).c_str());
        oldest.dropConnection(nullptr);
    }
    auto client = std::make_unique<Client>(std::move(connection), *this);
    registerIOHandler(client.get());
    client->_pendingEntry = _pendingLogins.insert(_pendingLogins.end(), client.get());
    client->_pending = true;
    const unsigned id = client->getId();
    _clients.emplace(id, std::move(client));
    return true;
}

void rcServerContext::handleError(CoIoDescriptor* descriptor) {
    if (descriptor != nullptr)
        CO_MSG_ERROR("%s", descriptor->getLastError().c_str());
}

void rcServerContext::loginDone(Client& client) {
    if (client._pending) {
        _pendingLogins.erase(client._pendingEntry);
        client._pending = false;
    }
}

int rcServerContext::housekeepingDueInMs() {
    const int timeoutMs = s_loginTimeoutMs.getValue();
    if (_pendingLogins.empty() || timeoutMs <= 0)
        return -1;
    const int64_t left =
        _pendingLogins.front()->_acceptedUs + timeoutMs * int64_t{1000} - steadyUs();
    return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>((left + 999) / 1000, INT_MAX));
}

void rcServerContext::housekeeping() {
    const int timeoutMs = s_loginTimeoutMs.getValue();
    if (timeoutMs > 0) {
        const int64_t acceptedBefore = steadyUs() - timeoutMs * int64_t{1000};
        while (!_pendingLogins.empty() && _pendingLogins.front()->_acceptedUs <= acceptedBefore) {
            Client& late = *_pendingLogins.front();
            CO_MSG_WARN("No login within %d ms from %s, breaking connection", timeoutMs,
                        peerOf(*late.descriptor()).c_str());
            late.dropConnection(nullptr);
        }
    }
    for (int pid : _endedChildren)
        _children.erase(pid);
    _endedChildren.clear();
    if (_unwatchedChildren != 0)
        reapChildren();
    // A dropped client is freed as soon as no call of the loop's pass can reach it, with
    // whatever its connection made it hold.
    for (unsigned id : _closedClients)
        _clients.erase(id);
    _closedClients.clear();
}

bool rcServerContext::mayFork() {
    const int max = s_maxForkedConns.getValue();
    if (max <= 0 || _children.size() < static_cast<size_t>(max))
        return true;
    CO_MSG_WARN(
        "Refusing a connection: %zu connections are served by processes of their own "
        "(ZK_RC_MAX_FORKED_CONNS)",
        _children.size());
    return false;
}

void rcServerContext::postFork(int pid) {
    if (pid > 0) {
        auto watch = std::make_unique<ChildWatch>(*this, pid, openProcessDescriptor(pid));
        if (watch->getInterest() != 0)
            registerIOHandler(watch.get());
        else
            ++_unwatchedChildren;  // reaped by every housekeeping instead
        _children[pid] = std::move(watch);
    } else if (pid == 0) {
        // The siblings are not this process's children.
        _children.clear();
        _endedChildren.clear();
        _unwatchedChildren = 0;
    }
}

size_t rcServerContext::reapChildren() {
    for (auto child = _children.begin(); child != _children.end();) {
        if (child->second->reap())
            child = _children.erase(child);
        else
            ++child;
    }
    _unwatchedChildren = 0;
    for (const auto& [pid, watch] : _children)
        _unwatchedChildren += watch->getInterest() == 0 ? 1 : 0;
    return _children.size();
}

bool rcServerContext::takeSessionConnectionInfo(rcConnectionInfo& out) {
    const char* text = std::getenv(rcSysCalls::SESSION_CONNINFO_VAR);
    if (text == nullptr)
        return false;
    const std::string login = text;
    unsetenv(rcSysCalls::SESSION_CONNINFO_VAR);
    const rcConnectionInfo info(login.c_str(), nullptr);
    if (!info.isValid()) {
        CO_MSG_ERROR("Invalid client login information");
        return false;
    }
    out = info;
    return true;
}

}  // namespace Vantle

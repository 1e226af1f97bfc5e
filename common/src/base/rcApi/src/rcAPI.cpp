#include "rcAPI.h"

#include <unistd.h>

#include <cstdio>
#include <new>

#include "CoException.h"
#include "CoKeptText.h"
#include "CoMsgBuilder.h"
#include "CoNetwork.h"
#include "CoTime.h"
#include "CoUser.h"
#include "rcCommand.h"
#include "rcConnectionInfo.h"
#include "zkAssert.h"

namespace Vantle {

namespace {

constexpr const char* kLoginMethod = "_login";

// The innermost operation of this thread, of any client.
thread_local const rcAPI::Operation* t_innermost = nullptr;

std::string ioErrorText(CoIoDescriptor::IoError error) {
    char text[128];
    CoIoDescriptor::getIoError(error, text, sizeof text);
    return text;
}

// Whole milliseconds left to the deadline (microseconds of CoTime), 0 when past.
unsigned remainingMs(uint64_t deadline) {
    const uint64_t now = CoTime::getTime();
    if (now >= deadline)
        return 0;
    const uint64_t left = (deadline - now) / 1000;
    return left > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned>(left);
}

// Servers without a login method accept every connection.
bool isMissingLoginMethod(const std::string& reply) {
    const std::string prefix = "Unknown method: ";
    return reply == prefix + kLoginMethod || reply == prefix + "'" + kLoginMethod + "'.";
}

}  // namespace

// A connect or a call as one operation of the descriptor, so that a stop during it ends
// whichever wait it is in or about to begin. The descriptor may be gone by the end (a
// failure closes the connection).
class rcAPI::DescriptorScope {
public:
    // Begins the operation on the connection's descriptor, or, with `begun`, takes over
    // the one begun on it before it was published.
    explicit DescriptorScope(rcAPI& api, bool begun = false)
        : _api(api), _descriptor(api._descriptor.get()) {
        if (_descriptor != nullptr && !begun)
            _descriptor->beginOperation();
        // After the descriptor's operation began: an own stop that finds it here reaches
        // the waits of the scope; one that came before is seen by the caller's test.
        const Operation* operation = api.currentOperation();
        CoMutexGuard guard(api._stopMutex);
        _before = api._using;
        api._using = operation != nullptr ? operation->_own : nullptr;
    }
    ~DescriptorScope() {
        {
            CoMutexGuard guard(_api._stopMutex);
            _api._using = _before;
        }
        if (_descriptor != nullptr && _api._descriptor.get() == _descriptor)
            _descriptor->endOperation();
    }
    DescriptorScope(const DescriptorScope&) = delete;
    DescriptorScope& operator=(const DescriptorScope&) = delete;

private:
    rcAPI& _api;
    CoIoDescriptor* const _descriptor;
    const OperationStop* _before = nullptr;
};

rcAPI::Operation::Operation(rcAPI& api, const OperationStop* own)
    : _api(api), _outer(t_innermost), _own(own) {
    // An operation inside another of the same client is stopped with it.
    const Operation* enclosing = api.currentOperation();
    _stopsBefore = enclosing != nullptr ? enclosing->_stopsBefore : api._stops.load();
    if (_own == nullptr && enclosing != nullptr)
        _own = enclosing->_own;
    t_innermost = this;
}

rcAPI::Operation::~Operation() {
    ZK_ASSERT(t_innermost == this);
    t_innermost = _outer;
}

const rcAPI::Operation* rcAPI::currentOperation() const {
    for (const Operation* operation = t_innermost; operation != nullptr;
         operation = operation->_outer) {
        if (&operation->_api == this)
            return operation;
    }
    return nullptr;
}

bool rcAPI::stopRequested() const {
    const Operation* operation = currentOperation();
    if (operation == nullptr)
        return false;
    if (operation->_own != nullptr && operation->_own->_requested.load())
        return true;
    const unsigned long long stops = _stops.load();
    return stops > operation->_stopsBefore && stops > _stopsForgotten.load();
}

rcAPI::rcAPI() : rcAPI(nullptr, 0) {}

rcAPI::rcAPI(const unsigned short* parts, unsigned int count)
    : _version(rcConnectionInfo::packVersion(parts, count)), _result(std::make_unique<rcResult>()) {
    CoNetwork::init();
}

rcAPI::~rcAPI() {
    disconnect();
    CoNetwork::uninit();
}

bool rcAPI::connect(const char* host, int port, unsigned int timeoutMs) {
    Operation operation(*this);
    // The earlier connection goes; a stop made meanwhile is kept for this connect.
    dropConnection();
    _timedOut = false;
    _stopped = false;
    if (stopRequested()) {
        // Stopped earlier in the operation this connect belongs to.
        _stopped = true;
        _lastError = ioFailureText();
        return false;
    }
    _buffer.reset(new (std::nothrow) char[kReceiveBufferSize]);
    if (_buffer == nullptr) {
        _lastError = "Cannot allocate result buffer.";
        return false;
    }
    auto descriptor = std::make_unique<CoIoTcpDescriptor>();
    // The connect and its login are one operation of the descriptor from the moment
    // stop() can see it: a stop anywhere in them ends the connect.
    descriptor->beginOperation();
    {
        // Published before the connect, so that stop() can end its wait.
        CoMutexGuard guard(_stopMutex);
        _descriptor = std::move(descriptor);
    }
    DescriptorScope descriptorScope(*this, true);
    // A stop that came while there was no descriptor to stop.
    if (stopRequested()) {
        _stopped = true;
        _lastError = ioFailureText();
        dropConnection();
        return false;
    }
    if (!_descriptor->connectWithTimeoutMs(host, port, 0, 0, timeoutMs)) {
        _stopped = _stopped || _descriptor->wasStopped();
        _lastError = ioFailureText();
        _timedOut = !_stopped && _lastError == ioErrorText(CoIoDescriptor::IO_TIMEDOUT);
        dropConnection();
        return false;
    }
    CoUser::getEffectiveIDs(_euid, _egid);

    rcConnectionInfo login(_version);
    login.fillInfo(_descriptor.get());
    std::string reply;
    if (call(0, kLoginMethod, login.toAttrStream(), true, reply, timeoutMs))
        return true;
    if (isMissingLoginMethod(reply))
        return true;
    _lastError = reply;
    dropConnection();
    return false;
}

void rcAPI::disconnect() {
    std::unique_ptr<CoIoTcpDescriptor> closed;
    {
        CoMutexGuard guard(_stopMutex);
        closed = std::move(_descriptor);
        _buffer.reset();
        // What a stop not yet seen was meant to end has gone with the connection.
        _stopsForgotten.store(_stops.load());
    }
    // Closed once the lock is released: what the close tells may reach a log callback
    // that stops this client.
}

void rcAPI::dropConnection() {
    std::unique_ptr<CoIoTcpDescriptor> closed;
    {
        CoMutexGuard guard(_stopMutex);
        closed = std::move(_descriptor);
        _buffer.reset();
    }
}

bool rcAPI::call(int objectId, const char* method, const char* value, bool sync, std::string& reply,
                 unsigned int timeoutMs) {
    Operation operation(*this);
    _timedOut = false;
    _stopped = false;

    int euid = -1;
    int egid = -1;
    CoUser::getEffectiveIDs(euid, egid);
    if (euid != _euid || egid != _egid) {
        char text[80];
        std::snprintf(text, sizeof text, "Credentials %d:%d do not match connection's %d:%d", euid,
                      egid, _euid, _egid);
        return fail(reply, text, true);
    }
    // No probe of the peer first: a connection that died fails the write or the read
    // below, which closes it just the same, and a probe would cost every call a system
    // call.
    if (_descriptor == nullptr) {
        postNotConnected(true);
        return fail(reply, "Connection not established.", false);
    }
    // Begun before the test, so that a stop that comes after it reaches the waits below.
    DescriptorScope descriptorScope(*this);
    if (stopRequested()) {
        // Stopped earlier in the operation this call belongs to: nothing is sent, and the
        // connection, in step, stays.
        _stopped = true;
        return fail(reply, ioFailureText(), false);
    }

    const uint64_t deadline = CoTime::getTime() + static_cast<uint64_t>(timeoutMs) * 1000;
    // Escaped straight from the caller's value into the line kept for every call: the
    // line is all that is made, and it is not made anew each time.
    const CoKeptText keptLine(_line, kKeptLineCapacity);
    std::string& line = _line;
    rcCommand::appendLine(line, sync ? rcCommand::SYNC : rcCommand::ASYNC, objectId, method, value);

    size_t written = 0;
    unsigned budget = timeoutMs;
    while (written < line.size()) {
        const int n = _descriptor->nonBlockingWriteWithTimeout(
            line.data() + written, static_cast<unsigned>(line.size() - written), budget);
        if (n < 0)
            return fail(reply, ioFailureText(), true);
        written += static_cast<size_t>(n);
        budget = remainingMs(deadline);
        if (written < line.size() && budget == 0)
            return fail(reply, ioErrorText(CoIoDescriptor::IO_TIMEDOUT), true);
    }
    if (!sync) {
        reply.clear();
        return true;
    }

    _result->reset();
    _result->setMaxLength(_maxReplyLength);
    budget = remainingMs(deadline);
    if (budget == 0)
        budget = 1;
    for (;;) {
        // The wait is the receive itself: no separate poll per reply. stop() shuts the
        // socket down to end it.
        const int n = _descriptor->receiveWithTimeout(_buffer.get(), kReceiveBufferSize, budget);
        bool complete = false;
        try {
            std::size_t used = 0;
            if (n > 0)
                complete = _result->appendChars(_buffer.get(), static_cast<std::size_t>(n), used);
        } catch (const CoException& e) {
            // A reply line without end: nothing more on this connection can be trusted.
            return fail(reply, e.what(), true);
        }
        budget = remainingMs(deadline);
        _timedOut = !complete && budget == 0;
        if (n < 0)
            return fail(reply, ioFailureText(), true);
        if (_timedOut) {
            // The reply may still come; left on the connection it would answer the next
            // call.
            return fail(reply, ioErrorText(CoIoDescriptor::IO_TIMEDOUT), true);
        }
        if (complete) {
            const CoStringBuilder& text = _result->value().text();
            reply.assign(text.data(), text.length());
            const bool ok = _result->code() == rcResult::OK;
            // A long reply's buffer goes now, not at the next call: the caller is about to
            // make values of the copy, and the two would otherwise be held together.
            _result->reset();
            if (ok)
                return true;
            // A failure must say why, even when the server did not.
            if (reply.empty())
                reply = std::string(method) + " failed on the server, which gave no reason";
            _lastError = reply;
            return false;
        }
    }
}

void rcAPI::stop(const char* message) {
    // What the descriptor's stop tells is told once the lock is released: a log callback
    // may make a call that waits for the owner's, whose connect or close waits for this
    // lock.
    const CoMsg::Hold hold;
    CoMutexGuard guard(_stopMutex);
    _stopMessage =
        message != nullptr ? message : CoNetworkUtil::strerror(CoNetworkUtil::CONNECTION_ABORTED);
    // Counted before the descriptor is stopped: a call that begins its operation of the
    // descriptor after that, which forgets the descriptor's stop, sees the count.
    _stops.fetch_add(1);
    // The socket itself is left alone: the owner's thread may be using it right now.
    if (_descriptor == nullptr) {
        postNotConnected(true);
        return;
    }
    _stopped = true;
    // A reply read that waits in the receive is ended by the descriptor, which shuts such
    // a wait's socket down; a connection that no call uses stays as it is.
    _descriptor->stop();
}

void rcAPI::stop(OperationStop& own, const char* message) {
    const CoMsg::Hold hold;
    CoMutexGuard guard(_stopMutex);
    // Set under the lock that a descriptor scope takes as it begins: either the scope's
    // test after it sees the request, or the request sees the scope here.
    own._requested = true;
    if (_descriptor == nullptr || _using != &own)
        return;
    _stopMessage =
        message != nullptr ? message : CoNetworkUtil::strerror(CoNetworkUtil::CONNECTION_ABORTED);
    _stopped = true;
    _descriptor->stop();
}

bool rcAPI::isConnected(bool checkAlive) const {
    if (_descriptor != nullptr && (!checkAlive || _descriptor->isActive()))
        return true;
    postNotConnected(checkAlive);
    return false;
}

bool rcAPI::isAlive() const {
    CoMutexGuard guard(_stopMutex);
    // The descriptor lives and keeps its socket while this lock is held.
    return _descriptor != nullptr && _descriptor->peerConnected();
}

std::string rcAPI::getStopMessage() const {
    CoMutexGuard guard(_stopMutex);
    return !_stopMessage.empty() ? _stopMessage
                                 : CoNetworkUtil::strerror(CoNetworkUtil::CONNECTION_ABORTED);
}

bool rcAPI::fail(std::string& reply, const std::string& text, bool close) {
    _lastError = text;
    reply = _lastError;
    // A stop that ended this call ends the other operations in progress as well.
    if (close)
        dropConnection();
    return false;
}

std::string rcAPI::ioFailureText() {
    if (_stopped || _descriptor->wasStopped()) {
        _stopped = true;
        CoMutexGuard guard(_stopMutex);
        if (!_stopMessage.empty())
            return _stopMessage;
        return CoNetworkUtil::strerror(CoNetworkUtil::CONNECTION_ABORTED);
    }
    return _descriptor->getLastError();
}

void rcAPI::postNotConnected(bool checkAlive) const {
    if (zkIsTessary())
        CO_MSG_NOTICE("Not connected:\thas socket: %c\tcheck alive: %c",
                      _descriptor != nullptr ? 'Y' : 'N', checkAlive ? 'Y' : 'N');
}

}  // namespace Vantle

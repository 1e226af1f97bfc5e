// The client end of one remote-call connection: connects to a server's node port, logs
// in with the process's login record, sends request lines and, for synchronous calls,
// waits for the reply line within a deadline. Failures are a false result with a
// last-error text and two flags (timed out, stopped); nothing is thrown and nothing is
// retried: the owner reconnects when it wants to.
//
// Threads: one thread at a time connects, calls and disconnects (the owner serialises
// them); stop() is the one operation meant for another thread. Nothing is told while the
// lock that stop() shares with them is held (CoMsg::Hold): a log callback may make a call
// that waits for the owner's, whose connect or close waits for that lock.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "CoIoTcpDescriptor.h"
#include "CoMutex.h"
#include "rcResult.h"

namespace Vantle {

class rcAPI {
public:
    static constexpr unsigned kReceiveBufferSize = 32768;
    // The request line is kept from call to call up to this capacity.
    static constexpr std::size_t kKeptLineCapacity = 4096;

    // Protocol version 0 (none).
    rcAPI();
    // The version sent in the login record: up to four 16-bit parts, the first in the top
    // 16 bits, fewer parts left-aligned.
    rcAPI(const unsigned short* parts, unsigned int count);
    virtual ~rcAPI();
    rcAPI(const rcAPI&) = delete;
    rcAPI& operator=(const rcAPI&) = delete;

    // Connects within timeoutMs and logs in within timeoutMs. A connection that did not
    // come in time fails with hasTimedOut().
    bool connect(const char* host, int port, unsigned int timeoutMs);
    // Closes the connection. A stop that the operations in progress have not seen yet goes
    // with it: what they do next (a call, which finds no connection, or a new connect)
    // runs.
    void disconnect();

    // Sends `value` (raw) to `method` of object `objectId`. A synchronous call waits up to
    // timeoutMs for the reply and gives its value in `reply`; an asynchronous one returns
    // once the line is written. On failure `reply` holds the last-error text (the server's
    // error text, or a text that names the method when the server gave none). A call that
    // runs out of time closes the connection, so that its late reply cannot answer the
    // next call.
    bool call(int objectId, const char* method, const char* value, bool sync, std::string& reply,
              unsigned int timeoutMs);

    // One operation of the owner's (a call with the connect that it needs first, say):
    // a stop made during it ends the connect or call in progress, or the next one of the
    // operation, which then fails at once, unless the owner disconnects first. Each
    // connect and call is one by itself, and the connects and calls of an operation are
    // made by the thread that began it. Scopes nest, also across threads: a stop reaches
    // every operation in progress when it was made, and none that began after it, so
    // that a stop made while none was in progress ends nothing.
    // The stop of one caller's operations alone (OperationStop), made by stop(OperationStop&).
    class OperationStop;
    class Operation {
    public:
        // With `own`, its own stop too: stop(*own) ends this operation and those inside it,
        // and no other. `own` outlives the operation.
        explicit Operation(rcAPI& api, const OperationStop* own = nullptr);
        ~Operation();
        Operation(const Operation&) = delete;
        Operation& operator=(const Operation&) = delete;

    private:
        friend class rcAPI;
        const rcAPI& _api;
        // The stops made before the outermost operation of this thread on the same
        // client began: a later one stops this operation.
        unsigned long long _stopsBefore;
        // The operation of this thread, of any client, that this one is inside.
        const Operation* const _outer;
        // Its own stop, or that of the operation of the same client it is inside.
        const OperationStop* _own;
    };
    class OperationStop {
    public:
        OperationStop() = default;
        OperationStop(const OperationStop&) = delete;
        OperationStop& operator=(const OperationStop&) = delete;

    private:
        friend class rcAPI;
        std::atomic<bool> _requested{false};
    };

    // A stop came after the calling thread's operation began and after the last
    // disconnect(): the operation's next connect or call fails at once.
    bool stopRequested() const;

    // Ends the call (or connect) in progress on another thread, which then fails with
    // `message`, or the system's connection-aborted text when it is null (a call that
    // waited for its reply also closes the connection). It ends nothing that begins after
    // it: a stop that comes while no operation is in progress is forgotten.
    void stop(const char* message);
    // The same for the operations begun with `own` alone, whatever thread they run on: the
    // wait in progress when it is theirs, and every later connect and call of theirs,
    // which fail at once; the client's other operations run on. Not forgotten by
    // disconnect(). From any thread.
    void stop(OperationStop& own, const char* message);

    // Without checkAlive: a connection is held; with it: the peer is still there.
    bool isConnected(bool checkAlive) const;
    // A connection is held and its peer is still there, asked from any thread: it waits
    // for no call in progress and leaves the last error alone.
    bool isAlive() const;
    // The socket of the connection held, -1 without one: for a look at its two ends (who
    // took it), by the thread that may connect and disconnect, until it does.
    int getSocketId() const { return _descriptor != nullptr ? _descriptor->getId() : -1; }

    // The longest reply line the following calls accept (rcMaxLineLength by default): a
    // longer one fails its call as soon as it passes the bound and closes the connection,
    // so that a caller expecting a short answer never holds a huge one.
    void setMaxReplyLength(std::size_t max) { _maxReplyLength = max; }

    const std::string& getLastError() const { return _lastError; }
    bool hasTimedOut() const { return _timedOut; }
    bool wasStopped() const { return _stopped; }
    // Why the last stop came: its message, or the connection-aborted text. What a caller
    // that finds wasStopped() after a connect or a call that succeeded says, since the
    // last error is then another operation's.
    std::string getStopMessage() const;
    unsigned long long getVersion() const { return _version; }

private:
    class DescriptorScope;

    // The innermost operation of the calling thread on this client, or null.
    const Operation* currentOperation() const;
    // disconnect() without forgetting a stop that the operations in progress have not
    // seen yet: what a failure closes.
    void dropConnection();

    // Ends a failed call: the text becomes the last error and the reply; with `close`
    // the connection goes.
    bool fail(std::string& reply, const std::string& text, bool close);
    // The text of a failed socket operation: the stop message when a stop ended it.
    std::string ioFailureText();
    void postNotConnected(bool checkAlive) const;

    std::unique_ptr<CoIoTcpDescriptor> _descriptor;
    unsigned long long _version;
    int _euid = -1;
    int _egid = -1;
    std::unique_ptr<rcResult> _result;
    std::string _lastError;
    std::unique_ptr<char[]> _buffer;
    std::string _line;
    bool _timedOut = false;
    std::atomic<bool> _stopped{false};
    // Stops made so far, and how many of them disconnect() has forgotten: an operation
    // is stopped by one made after it began and after them.
    std::atomic<unsigned long long> _stops{0};
    std::atomic<unsigned long long> _stopsForgotten{0};
    std::size_t _maxReplyLength = rcMaxLineLength;

    // Guards the descriptor's lifetime against stop() and the stop message, and the own
    // stop of the operation that uses the descriptor now.
    mutable CoMutex _stopMutex;
    std::string _stopMessage;
    const OperationStop* _using = nullptr;
};

}  // namespace Vantle

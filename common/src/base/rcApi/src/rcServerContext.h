// The server end of the remote-call protocol: listens on a TCP port, accepts
// connections, reads request lines, calls the registered method with the addressed
// object and writes the reply line. Every connection logs in first with "_login"; the
// server is itself the I/O loop (rcAppContext) whose handlers are its listening socket
// and its connections.
//
// Any peer that reaches the port may connect, so what a connection costs is bounded: a
// connection that has not logged in within ZK_RC_LOGIN_TIMEOUT_MS is closed, at most
// ZK_RC_MAX_PENDING_LOGINS wait for their login (the oldest goes first), a request's
// fields other than its value are short, and what a connection made the server hold is
// given back once used or when the connection goes. In fork mode at most
// ZK_RC_MAX_FORKED_CONNS processes serve connections at once, each reaped as it ends.
//
// Threads: everything (accepting, parsing, callbacks, delayed returns, registering
// methods) runs on the one thread that calls callIOHandlers; cancel(), registerObject and
// unregisterObject may come from any thread (an object's owner must keep it alive while a
// call to it may be running).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CoIoTcpServerHandler.h"
#include "CoMutex.h"
#include "rcAppContext.h"
#include "rcCommand.h"
#include "rcConnectionInfo.h"
#include "rcParam.h"
#include "rcResult.h"

namespace Vantle {

class rcServerContext;

// One remote method: name, callback, result type, parameter list and whether it replies
// at once or later (returnFromDelayedCommand). A value copied into the server's table;
// called on the server's loop thread.
class rcMethod {
public:
    enum Type : int { IMMEDIATE = 0, DELAYED = 1 };

    // True on success; on false the callback puts its error text with setErrorText. A
    // callback may also throw; the text of what it threw becomes the error reply.
    using Callback = bool (*)(void* target, const rcMethod& method, const rcParam::Array& args,
                              rcParam& result);

    rcMethod(rcServerContext& context, const char* name, Callback callback,
             const rcParam::Type& resultType, const rcParam::Info* params, Type type = IMMEDIATE);

    // Runs the callback over the parameters split from valueText; `text` gets the result
    // or the error text.
    bool callMethod(void* target, const char* valueText, std::string& text) const;

    // A list holding only the end entry: a method without parameters.
    static const rcParam::Info* getDudParamList();

    const std::string& getName() const { return _name; }
    rcServerContext& getContext() const { return *_context; }
    Type getType() const { return _type; }
    const std::string& getErrorText() const { return _errorText; }
    void setErrorText(const std::string& text) const { _errorText = text; }

private:
    rcServerContext* _context;
    std::string _name;
    Callback _callback;
    const rcParam::Type* _resultType;
    const rcParam::Info* _params;
    mutable std::string _errorText;
    Type _type;
};

class rcServerContext : public rcAppContext, protected CoIoTcpServerHandler {
public:
    // One accepted connection; owned by the server, used on its loop thread.
    class Client : public CoIoHandler {
    public:
        Client(std::unique_ptr<CoIoTcpDescriptor> descriptor, rcServerContext& context);
        ~Client() override;

        const CoIoDescriptor* descriptor() const override { return _descriptor.get(); }
        CoIoDescriptor* descriptor() override { return _descriptor.get(); }
        bool handleRead() override;
        // Sends replies that the socket did not take at once.
        bool handleWrite() override;
        void handleError() override;

        void setCurrentMethod(const rcMethod* method) { _currentMethod = method; }
        const rcMethod* getCurrentMethod() const { return _currentMethod; }
        // Sends the reply of the delayed call this client waits for; false (with an
        // error message) when it waits for none.
        bool returnFromDelayedCommand(rcResult& result);

        const rcConnectionInfo& getConnectionInfo() const { return _connInfo; }
        // Stamps the record with the current time, takes the fields of `info` with the
        // peer address of this connection, and logs it.
        void setConnectionInfo(const rcConnectionInfo& info);
        void invalidateLogin() { _connInfo.setValid(false); }
        unsigned getId() const { return _connInfo.getSerial(); }
        bool isOpen() const { return _descriptor->isValid(); }

    private:
        // Closes the connection (posting `reason` when given); the server deletes the
        // client later. Always false, the answer that takes it out of the loop.
        bool dropConnection(const char* reason);
        bool writeReply(const rcResult& result);
        // Sends what the socket takes of the queued replies without waiting; false (after
        // handleError) when the connection failed.
        bool flushOutput();

        friend class rcServerContext;

        std::unique_ptr<CoIoTcpDescriptor> _descriptor;
        rcServerContext& _context;
        rcCommand _command;
        rcConnectionInfo _connInfo;
        const rcMethod* _currentMethod = nullptr;
        // A synchronous call to a delayed method has not been answered yet.
        bool _delayedReplyOwed = false;
        // Reply lines the socket has not taken yet, from _outputSent on. While there are
        // any the connection waits for room instead of requests: a peer that does not
        // read its replies holds back only itself, never the loop.
        std::string _output;
        size_t _outputSent = 0;
        // Steady-clock microseconds; the login is due within ZK_RC_LOGIN_TIMEOUT_MS.
        int64_t _acceptedUs;
        // In the server's list of connections that wait for their login.
        bool _pending = false;
        std::list<Client*>::iterator _pendingEntry;
    };

    // Listens on `port`, or on the first free port of lowPort..highPort. Check isValid.
    explicit rcServerContext(int port);
    rcServerContext(int lowPort, int highPort);
    ~rcServerContext() override;

    bool isValid() const { return _valid; }
    // The bound port, -1 when none.
    int getPort() const { return serverDescriptor().getPort(); }

    // Marks the context valid, registers the built-in methods and the listening socket.
    void initSC();

    bool registerMethod(const rcMethod& method);
    bool registerObject(int id, void* target);
    bool unregisterObject(int id);

    // Executes one parsed command for `client`; the outcome is the last result.
    void processCommand(rcCommand& command, Client* client);
    // The last result: code ok when it was "ok", error otherwise, and its value. Its
    // value is emptied once its reply is sent.
    void waitForReturnValue(rcResult& result) const;
    // The same without a copy; on the loop thread.
    const rcResult& getLastResult() const { return _lastResult; }
    // Completes a delayed call of the client with that ID (nothing when it is gone).
    void returnFromDelayedCommand(unsigned int clientId, bool ok, const char* text);

    Client* findClient(unsigned int clientId) const;
    bool isIdValid(unsigned int clientId) const;
    // Open connections (closed ones awaiting deletion do not count).
    size_t getClientCount() const;

    // Meaningful while a method callback runs.
    Client* getCurrentClient() const { return _currentClient; }
    unsigned int getCurrentClientId() const;
    const rcConnectionInfo* getCurrentConnectionInfo() const;
    void setCurrentConnectionInfo(const rcConnectionInfo& info);

    // "_login" with a value that parses into a record with a version.
    bool isLoginCommand(const rcCommand& command) const;

    // Fork mode: waits for children that ended (without blocking) and returns how many
    // still run. The loop reaps each as it ends; this is for the owner that stops it.
    size_t reapChildren();

    // In a process that serves one connection of a forking server: the login of that
    // connection, taken out of the environment so that no later process inherits it.
    // False (with an error message when one was there but is invalid) otherwise.
    static bool takeSessionConnectionInfo(rcConnectionInfo& out);

    // Asked by the login after the CRC check with the connection's record, whose address
    // is the peer's as the socket reports it. False refuses the login.
    virtual bool acceptConnectionInfo(const rcConnectionInfo& info);
    bool handleConnection(std::unique_ptr<CoIoTcpDescriptor> connection) override;
    using CoIoTcpServerHandler::handleError;
    // Posts the descriptor's last error.
    void handleError(CoIoDescriptor* descriptor) override;

protected:
    // Fork mode: refuses a connection while ZK_RC_MAX_FORKED_CONNS processes run.
    bool mayFork() override;
    void postFork(int pid) override;

private:
    friend class rcSysCalls;
    friend class Client;
    class ChildWatch;

    // A descriptor that becomes readable when the child process ends, or -1
    // (rcServerContext_Linux.cpp).
    static int openProcessDescriptor(int pid);

    void setUp(const char* failureFormat, int first, int second);
    // Empties the last result once it went out (or failed to), giving back the room a
    // large one took.
    void lastResultSent();
    // Closes the connections that did not log in in time, and frees the dropped clients.
    void housekeeping() override;
    int housekeepingDueInMs() override;
    // The client logged in or was dropped: it waits for no login any more.
    void loginDone(Client& client);
    bool forksOnConnection() { return forkOnConnection(); }

    // By client ID, which grows with every connection: in the order of acceptance.
    std::map<unsigned, std::unique_ptr<Client>> _clients;
    std::map<std::string, rcMethod, std::less<>> _methods;
    std::map<int, void*> _objects;
    mutable CoMutex _objectsMutex;
    rcResult _lastResult;
    Client* _currentClient = nullptr;
    bool _valid = false;
    // IDs of the clients whose connection was closed, freed by the next housekeeping.
    std::vector<unsigned> _closedClients;
    // The clients that have not logged in yet, the oldest first.
    std::list<Client*> _pendingLogins;
    // Fork mode: the processes serving a connection each, by process ID.
    std::map<int, std::unique_ptr<ChildWatch>> _children;
    std::vector<int> _endedChildren;  // reaped, freed by the next housekeeping
    size_t _unwatchedChildren = 0;
};

}  // namespace Vantle

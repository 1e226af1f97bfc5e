// Fixtures of the remote-call tests: a server whose loop runs on a thread of its own, a
// raw client that speaks the wire format byte by byte, and request lines built the way
// a client builds them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "CoNetwork.h"
#include "SocketTestSupport.h"
#include "envVar.h"
#include "rcCommand.h"
#include "rcConnectionInfo.h"
#include "rcServerContext.h"

namespace Vantle::test {

// The version the client library sends, 2023.3.0.226.
constexpr unsigned short kClientVersion[4] = {2023, 3, 0, 226};

// A method with one string parameter that answers with it.
inline bool echo(void*, const rcMethod&, const rcParam::Array& args, rcParam& result) {
    result.setStringValue(args[0].stringValue());
    return true;
}
inline const rcParam::Info kOneString[] = {{&rcParamString::getType(), "text"}, {nullptr, nullptr}};

// Keeps the network layer started (the login record asks it for the host name).
struct NetworkGuard {
    NetworkGuard() { CoNetwork::init(); }
    ~NetworkGuard() { CoNetwork::uninit(); }
};

// A registered integer setting changed through the registry for the life of the object.
class IntSetting {
public:
    IntSetting(const char* name, int value) {
        EnvVarRegistryImp* registry = EnvVarRegistryImp::getInstance();
        const std::vector<int> found = registry->search(name, EnvVarRegistryImp::NAME_FIELD, true);
        if (found.size() != 1)
            return;
        _setting = registry->getEnvVar(found[0]);
        char text[EnvVarRegistryImp::kFieldBufferSize] = "";
        _setting->getValueStr(text, sizeof text);
        _original = std::atoi(text);
        _setting->dynSetValue(value);
    }
    ~IntSetting() {
        if (_setting != nullptr)
            _setting->dynSetValue(_original);
    }
    IntSetting(const IntSetting&) = delete;
    IntSetting& operator=(const IntSetting&) = delete;

    // False when the setting is not registered exactly once.
    bool found() const { return _setting != nullptr; }

private:
    BaseRegEnvVar* _setting = nullptr;
    int _original = 0;
};

// A request line as the client writes it.
inline std::string requestLine(const char* type, int objectId, const char* method,
                               const std::string& value) {
    rcCommand command;
    command.typeText() = type;
    command.objectId() = std::to_string(objectId).c_str();
    command.method() = method;
    command.value().text().setValue(value);
    return command.escapedCommand();
}

// The login record of this process, as a client sends it.
inline std::string loginText() {
    rcConnectionInfo info(rcConnectionInfo::packVersion(kClientVersion, 4));
    info.fillInfo(nullptr);
    return info.toAttrStream();
}

inline std::string loginLine() {
    return requestLine("sync", 0, "_login", loginText());
}

// Runs a server's loop on its own thread until destroyed; work for the loop thread (such
// as delayed returns) goes through runOnLoop.
class ServerThread {
public:
    explicit ServerThread(rcServerContext& server) : _server(server), _thread([this] { loop(); }) {}
    ~ServerThread() { stop(); }
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    // Runs fn on the loop thread; false when the loop did not get to it within 10 s.
    bool runOnLoop(std::function<void()> fn) {
        auto done = std::make_shared<bool>(false);
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _work.push_back([fn, done, this] {
                fn();
                std::lock_guard<std::mutex> guard(_mutex);
                *done = true;
                _doneSignal.notify_all();
            });
        }
        _server.cancel();
        std::unique_lock<std::mutex> lock(_mutex);
        return _doneSignal.wait_for(lock, std::chrono::seconds(10), [&] { return *done; });
    }

    void stop() {
        if (!_thread.joinable())
            return;
        _stop = true;
        _server.cancel();
        _thread.join();
    }

private:
    void loop() {
        while (!_stop) {
            std::deque<std::function<void()>> work;
            {
                std::lock_guard<std::mutex> lock(_mutex);
                work.swap(_work);
            }
            for (auto& fn : work)
                fn();
            timeval timeout{0, 100000};
            _server.callIOHandlers(&timeout);
        }
    }

    rcServerContext& _server;
    std::atomic<bool> _stop{false};
    std::mutex _mutex;
    std::condition_variable _doneSignal;
    std::deque<std::function<void()>> _work;
    std::thread _thread;
};

// A plain TCP client of a server on the loopback address.
class RawClient {
public:
    explicit RawClient(int port) : _fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        _connected =
            ::connect(_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }

    bool connected() const { return _connected; }
    int fd() const { return _fd.get(); }
    bool send(const std::string& bytes) { return writeAll(_fd.get(), bytes.data(), bytes.size()); }

    // The next line, line feed included; empty when none came within `ms` or the
    // connection ended first (closed() tells which). The default bounds a reply that must
    // come, however long a loaded machine makes the server take to get to it; a check
    // that nothing comes passes its own short time.
    std::string readLine(int ms = 30000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const size_t end = _pending.find('\n');
            if (end != std::string::npos) {
                std::string line = _pending.substr(0, end + 1);
                _pending.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0 || !readableWithin(_fd.get(), static_cast<int>(left)))
                return std::string();
            char buffer[4096];
            const ssize_t n = ::read(_fd.get(), buffer, sizeof buffer);
            if (n <= 0) {
                _closed = true;
                return std::string();
            }
            _pending.append(buffer, static_cast<size_t>(n));
        }
    }

    // True when the server closes the connection within `ms` without sending anything
    // more; what it sent is kept in `extra`.
    bool closedWithin(int ms, std::string* extra = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!_closed && std::chrono::steady_clock::now() < deadline) {
            if (!readableWithin(_fd.get(), 50))
                continue;
            char buffer[4096];
            const ssize_t n = ::read(_fd.get(), buffer, sizeof buffer);
            if (n <= 0)
                _closed = true;
            else
                _pending.append(buffer, static_cast<size_t>(n));
        }
        if (extra != nullptr)
            *extra = _pending;
        return _closed && _pending.empty();
    }

private:
    Fd _fd;
    bool _connected = false;
    bool _closed = false;
    std::string _pending;
};

// Waits until `condition` holds or 30 seconds pass: a bound on what must happen.
inline bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace Vantle::test

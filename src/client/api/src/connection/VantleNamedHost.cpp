#include "connection/VantleNamedHost.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "CoException.h"
#include "CoIoTcpDescriptor.h"
#include "CoMsgBuilder.h"
#include "ScopeGuard.h"

namespace {

bool isHostName(const char* text) {
    return std::isalpha(static_cast<unsigned char>(text[0])) != 0;
}

// The name service's answer for a host name, told nowhere: a look-up on a thread of its
// own may end after its caller has gone.
VantleNamedHost askNameService(const char* name) {
    VantleNamedHost host;
    try {
        host.address = Vantle::CoIoTcpDescriptor::skipIPv4InIPv6Prefix(
            Vantle::CoIoTcpDescriptor::getIpAddrFromHostName(name).c_str());
    } catch (const Vantle::CoException& e) {
        host.error = e.what();
    } catch (const std::exception& e) {
        host.error = e.what();
    }
    return host;
}

VantleNamedHost told(const char* name, VantleNamedHost host) {
    if (!host.error.empty())
        CO_MSG_WARN("Could not get info on '%s': %s", name, host.error.c_str());
    return host;
}

}  // namespace

// One look-up's answer, shared by its waiter and the thread that asks the name service,
// so that whichever goes first leaves it to the other.
struct VantleNamedHost::Waits::LookUp {
    std::mutex mutex;
    std::condition_variable changed;
    bool answered = false;  // under the mutex, as the answer
    VantleNamedHost answer;
};

VantleNamedHost::Waits::Waits() = default;
VantleNamedHost::Waits::~Waits() = default;

void VantleNamedHost::Waits::wake() {
    std::lock_guard<std::mutex> guard(_mutex);
    for (const std::shared_ptr<LookUp>& lookUp : _waiting) {
        {
            // Taken so that a wait that has tested its stop and not yet begun to wait is
            // woken too.
            std::lock_guard<std::mutex> answer(lookUp->mutex);
        }
        lookUp->changed.notify_all();
    }
}

VantleNamedHost VantleNamedHost::of(const VantleServerId& id) {
    const char* text = id.getIPAddr();
    if (!isHostName(text)) {
        VantleNamedHost host;
        if (text[0] != '\0')
            host.address = Vantle::CoIoTcpDescriptor::skipIPv4InIPv6Prefix(text);
        return host;
    }
    return told(text, askNameService(text));
}

VantleNamedHost VantleNamedHost::of(const VantleServerId& id, Waits& waits,
                                    const Stopped& stopped) {
    const char* text = id.getIPAddr();
    if (!isHostName(text))
        return of(id);
    const auto lookUp = std::make_shared<Waits::LookUp>();
    try {
        // Left to run: the name service cannot be made to give up, and its own time-outs
        // bound the thread, which uses nothing but the name and the answer's place.
        std::thread([lookUp, name = std::string(text)] {
            VantleNamedHost answer = askNameService(name.c_str());
            {
                std::lock_guard<std::mutex> guard(lookUp->mutex);
                lookUp->answer = std::move(answer);
                lookUp->answered = true;
            }
            lookUp->changed.notify_all();
        }).detach();
    } catch (const std::exception&) {
        // No thread to be had: asked here, as a stop cannot end it.
        return of(id);
    }
    {
        std::lock_guard<std::mutex> guard(waits._mutex);
        waits._waiting.push_back(lookUp);
    }
    Vantle::ScopeGuard leave([&] {
        std::lock_guard<std::mutex> guard(waits._mutex);
        waits._waiting.erase(std::find(waits._waiting.begin(), waits._waiting.end(), lookUp));
    });
    VantleNamedHost host;
    {
        std::unique_lock<std::mutex> guard(lookUp->mutex);
        // Bounded by the name service's own time-outs, as a look-up in this thread is.
        lookUp->changed.wait(guard, [&] { return lookUp->answered || stopped(host.error); });
        if (!lookUp->answered) {
            host.stopped = true;
            return host;
        }
        host = std::move(lookUp->answer);
    }
    return told(text, std::move(host));
}

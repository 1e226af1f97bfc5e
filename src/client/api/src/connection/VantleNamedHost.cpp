#include "connection/VantleNamedHost.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "CoException.h"
#include "CoIoTcpDescriptor.h"
#include "CoMsgBuilder.h"
#include "ScopeGuard.h"
#include "seams/NameLookUpSeam.h"

namespace {

std::atomic<nameLookUpSeam::AskFunction> s_ask{nullptr};
std::atomic<nameLookUpSeam::StartFunction> s_start{nullptr};

bool isHostName(const char* text) {
    return std::isalpha(static_cast<unsigned char>(text[0])) != 0;
}

// The name service's answer for a host name, told nowhere: its callers may have gone.
VantleNamedHost askNameService(const std::string& name) {
    VantleNamedHost host;
    try {
        if (const nameLookUpSeam::AskFunction ask = s_ask.load()) {
            std::string answer;
            (ask(name, answer) ? host.address : host.error) = answer;
            return host;
        }
        host.address = Vantle::CoIoTcpDescriptor::skipIPv4InIPv6Prefix(
            Vantle::CoIoTcpDescriptor::getIpAddrFromHostName(name.c_str()).c_str());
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

// Under the table's lock, as all of the table.
struct VantleNamedHost::LookUp {
    LookUp(std::string name_, bool ipv6_) : name(std::move(name_)), ipv6(ipv6_) {}

    const std::string name;
    // The family asked for: IPv6 addresses alone, or any (ZK_TCP_IPV6).
    const bool ipv6;
    std::condition_variable changed;
    std::size_t waiters = 0;
    // A look-up thread took it from the queue and asks the name service, until it is
    // answered.
    bool asked = false;
    bool answered = false;
    VantleNamedHost answer;
};

namespace {

using LookUp = VantleNamedHost::LookUp;

// The look-ups of the process: one per name and family, queued until a look-up thread
// takes it, and there until it is answered (or, not yet asked, has no waiter left).
struct LookUps {
    // Never destroyed: a look-up thread may end after the program's static objects.
    static LookUps& instance() {
        static LookUps* const table = new LookUps;
        return *table;
    }

    using Key = std::pair<std::string, bool>;

    // Off the table, the queue too: its next caller asks again.
    void forget(const std::shared_ptr<LookUp>& lookUp) {
        auto found = inFlight.find(Key(lookUp->name, lookUp->ipv6));
        if (found != inFlight.end() && found->second == lookUp)
            inFlight.erase(found);
        queued.erase(std::remove(queued.begin(), queued.end(), lookUp), queued.end());
    }

    // Starts a look-up thread when there are fewer than the most. False, with why, when
    // none runs and none could be started: nothing would ask the names queued.
    bool startThread(std::string& why) {
        if (threads >= VantleNamedHost::kMaxLookUpThreads)
            return true;
        ++threads;
        try {
            // Holds nothing but the table, which stays.
            std::function<void()> work = [this] { serve(); };
            if (const nameLookUpSeam::StartFunction start = s_start.load())
                start(std::move(work));
            else
                std::thread(std::move(work)).detach();
        } catch (const std::exception& e) {
            --threads;
            if (threads != 0)
                return true;
            why = std::string("No thread to look the name up on: ") + e.what();
            return false;
        }
        return true;
    }

    // A look-up thread: asks the queued names in turn, and ends once none is left.
    void serve() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!queued.empty()) {
            const std::shared_ptr<LookUp> next = queued.front();
            queued.pop_front();
            next->asked = true;
            lock.unlock();
            VantleNamedHost answer = askNameService(next->name);
            lock.lock();
            next->answer = std::move(answer);
            next->answered = true;
            forget(next);
            next->changed.notify_all();
        }
        --threads;
    }

    std::mutex mutex;
    std::map<Key, std::shared_ptr<LookUp>> inFlight;
    std::deque<std::shared_ptr<LookUp>> queued;
    std::size_t threads = 0;
    std::size_t waiting = 0;
};

}  // namespace

VantleNamedHost::Waits::Waits() = default;
VantleNamedHost::Waits::~Waits() = default;

void VantleNamedHost::Waits::wake() {
    std::lock_guard<std::mutex> guard(_mutex);
    if (_waiting.empty())
        return;
    // Taken so that a wait that has tested its stop and not yet begun to wait is woken
    // too.
    std::lock_guard<std::mutex> table(LookUps::instance().mutex);
    for (const std::shared_ptr<LookUp>& lookUp : _waiting)
        lookUp->changed.notify_all();
}

VantleNamedHost VantleNamedHost::of(const VantleServerId& id) {
    Waits waits;
    return of(id, waits, [](std::string&) { return false; });
}

VantleNamedHost VantleNamedHost::of(const VantleServerId& id, Waits& waits,
                                    const Stopped& stopped) {
    const char* text = id.getIPAddr();
    if (!isHostName(text)) {
        VantleNamedHost host;
        if (text[0] != '\0')
            host.address = Vantle::CoIoTcpDescriptor::skipIPv4InIPv6Prefix(text);
        return host;
    }
    LookUps& table = LookUps::instance();
    std::shared_ptr<LookUp> lookUp;
    VantleNamedHost noThread;
    {
        std::lock_guard<std::mutex> guard(table.mutex);
        const bool ipv6 = Vantle::CoIoTcpDescriptor::ipv6Requested();
        std::shared_ptr<LookUp>& slot = table.inFlight[LookUps::Key(text, ipv6)];
        if (slot == nullptr) {
            auto fresh = std::make_shared<LookUp>(text, ipv6);
            table.queued.push_back(fresh);
            slot = fresh;
            if (!table.startThread(noThread.error))
                table.forget(fresh);
        }
        if (noThread.error.empty()) {
            lookUp = slot;
            ++lookUp->waiters;
            ++table.waiting;
        }
    }
    // No look-up thread to be had: told at once, not asked here, where no stop reaches.
    if (!noThread.error.empty())
        return told(text, std::move(noThread));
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
        std::unique_lock<std::mutex> guard(table.mutex);
        // Bounded by the name service's own time-outs once a look-up thread asks it.
        lookUp->changed.wait(guard, [&] { return lookUp->answered || stopped(host.error); });
        --lookUp->waiters;
        --table.waiting;
        if (!lookUp->answered) {
            // Nobody is left to tell: a name not asked yet is not asked.
            if (lookUp->waiters == 0 && !lookUp->asked)
                table.forget(lookUp);
            host.stopped = true;
            return host;
        }
        host = lookUp->answer;
    }
    return told(text, std::move(host));
}

void nameLookUpSeam::setAsk(AskFunction ask) {
    s_ask = ask;
}

void nameLookUpSeam::setStart(StartFunction start) {
    s_start = start;
}

std::size_t nameLookUpSeam::waiting() {
    LookUps& table = LookUps::instance();
    std::lock_guard<std::mutex> guard(table.mutex);
    return table.waiting;
}

std::size_t nameLookUpSeam::threads() {
    LookUps& table = LookUps::instance();
    std::lock_guard<std::mutex> guard(table.mutex);
    return table.threads;
}

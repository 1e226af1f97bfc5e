// The process-wide file monitor: tells registered notifiers when a watched file or
// directory changes. A static facade with a start count over the one platform monitor
// (CoFileMonitorImp). Safe to call from several threads; notifiers run on the monitor
// thread, one after the other, while the monitor holds its mutex, so a notifier must not
// wait for a lock that a caller of addPath or removePath may hold, and must not stop the
// monitor.
#pragma once

#include <cstdint>
#include <string>

namespace Vantle {

class CoFileMonitor {
public:
    // One change, valid for the duration of the notify call.
    struct Event {
        enum Type : int32_t {
            Modified = 0,      // the watched object, or a child of a watched directory
            ChildAdded = 1,    // a child appeared in a watched directory
            ChildRemoved = 2,  // a child left a watched directory
        };
        Type type;
        // The child concerned, relative to the watched directory; empty for the watched
        // object itself (on macOS its own last path component).
        std::string name;
    };

    // The receiver of events, owned by the caller. It stays registered across a stop and
    // a later start: remove it from every path it was added to before destroying it.
    class Notifier {
    public:
        virtual ~Notifier() = default;
        virtual void notify(const Event& event) = 0;
        // A path added with addPathLater is watched from now on, on the monitor thread:
        // what changed before is not told, so the notifier looks for itself.
        virtual void watchBegan(const std::string& /*path*/) {}
    };

    // Makes sure the platform monitor exists; starts nothing.
    static void init();
    // Nest: the first start starts the platform monitor, the matching last stop stops
    // it. A stop without a start is ignored.
    static void start();
    static void stop();
    // Watches `path` (a file or a directory that exists) for `notifier`. False when it
    // cannot, or while the monitor is not started; the reason goes into `error` when it
    // is given, else it is posted as an error message.
    static bool addPath(const std::string& path, Notifier* notifier, std::string* error);
    // addPath `delayMs` from now, for a watch that a program ending sooner never needs:
    // ending a kernel watch costs the process a grace period of the kernel (milliseconds,
    // more on a busy machine), at its stop or its exit. A path watched already is watched
    // for the notifier at once. Failures to watch later are posted. False while the
    // monitor is not started, or for a null notifier.
    static bool addPathLater(const std::string& path, Notifier* notifier, int delayMs);
    static void removePath(const std::string& path, Notifier* notifier);
};

// The platform monitor behind the facade: one process-wide object per platform.
class CoFileMonitorImp {
public:
    virtual ~CoFileMonitorImp() = default;
    virtual void stop() = 0;
    virtual void start() = 0;
    virtual bool addPath(const std::string& path, CoFileMonitor::Notifier* notifier,
                         std::string* error) = 0;
    virtual void removePath(const std::string& path, CoFileMonitor::Notifier* notifier) = 0;
    // A platform whose watches cost nothing to end watches at once.
    virtual bool addPathLater(const std::string& path, CoFileMonitor::Notifier* notifier,
                              int /*delayMs*/) {
        return addPath(path, notifier, nullptr);
    }

    // The process-wide platform object, created on first use and never destroyed: its
    // threads may run until the process is gone.
    static CoFileMonitorImp* get();
};

}  // namespace Vantle

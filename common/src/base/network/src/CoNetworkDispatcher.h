// The process-wide lists of usable local interface addresses: all of them, and those
// for metadata, data and multicast traffic as the [Interfaces] section of network.cfg
// chooses and orders them. The lists are built on first use and rebuilt when the
// network monitor reports a change or network.cfg is reloaded; observers of a list are
// told of every address that appears in it or leaves it.
//
// Threads: safe to call from several threads. Refreshes are serialised by the refresh
// lock: observers are called by the refreshing thread, without the lists' mutex, and the
// records they get stay valid for the length of the call. A reload of network.cfg never
// waits for the refresh lock (it is told on the file monitor's thread, under the file
// monitor's lock): a refresh asked for while another runs is run by the holder after its
// own. Lock order: network monitor, then the refresh lock, then the lists' mutex, then
// the configuration's.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "CoLastErrLogger.h"
#include "CoMutex.h"
#include "CoNetworkInterface.h"
#include "CoNetworkMonitor.h"
#include "CoWeakObserver.h"

namespace Vantle {

// Platform data read before each enumeration (Linux has none; macOS: the services of the
// current network set).
class CoNetworkDispatcherNativeData {
public:
    virtual ~CoNetworkDispatcherNativeData() = default;
};

class CoNetworkDispatcher : public CoLastErrLogger {
public:
    enum Type : int { ALL = 0, METADATA = 1, DATA = 2, MULTICAST = 3 };
    static constexpr const char* TYPE_ALL_STR = "all";

    struct Entry {
        Entry(CoNetworkInterface* i, unsigned p) : interface(i), precedence(p) {}
        CoNetworkInterface* interface;  // owned by the list of all entries
        unsigned precedence;            // lower is preferred

        // Admits the interface for the names (none: always) and gives its precedence.
        static bool create(const CoNetworkDispatcher& dispatcher, Entry& result,
                           CoNetworkInterface* interface, const std::vector<std::string>* names);
    };

    using FilterCB = std::function<bool(const CoNetworkInterface&)>;

    class Observer {
    public:
        enum Event : int { ADDED = 0, REMOVED = 1 };
        virtual ~Observer() = default;
        // The record lives for the length of the call only.
        virtual void interfaceChanged(int event, CoNetworkInterface* interface) = 0;
    };

    static CoNetworkDispatcher& getInstance();

    // Copies of the interfaces of one list, in list order, that the filter accepts.
    static bool getInterfaces(std::vector<CoNetworkInterface>& out, Type type,
                              const FilterCB& filter = FilterCB(), std::string* error = nullptr);
    static void addObserver(Type type, Observer* observer);
    // Once it returns, the observer is not being called by another thread.
    static void removeObserver(Type type, Observer* observer);
    static bool refresh(bool force);

    static const char* getTypeStr(Type type);
    static Type getTypeFromStr(const char* text);
    static bool IPv4Filter(const CoNetworkInterface& interface);

    // Platform hooks.
    std::unique_ptr<CoNetworkDispatcherNativeData> createNativeData();
    bool isEnabled(const char* name) const;
    std::string getDisplayName(const char* name) const;
    unsigned guessThroughput(const char* name) const;
    unsigned guessPrecedence(const char* name) const;
    // The interface of the default IPv4 route, "" when there is none.
    static std::string getDefaultGateway();

    static bool metadataSort(const Entry& a, const Entry& b);
    static bool dataSort(const Entry& a, const Entry& b);

    ~CoNetworkDispatcher() override;

private:
    // The four lists of one enumeration; `records` owns what the entries point to.
    struct Lists {
        std::vector<std::unique_ptr<CoNetworkInterface>> records;
        std::vector<Entry> all, metadata, data, multicast;
        const std::vector<Entry>& of(Type type) const;
    };

    // Tells the dispatcher of topology changes and configuration reloads.
    class Monitor : public CoNetworkMonitor::Observer, public CoWeakObserver {
    public:
        explicit Monitor(CoNetworkDispatcher* dispatcher);
        ~Monitor() override;
        void callback() override;
        void notify(const CoWeakSubject& subject, const CoSubjectHint& hint) override;

    private:
        CoNetworkDispatcher* _dispatcher;
    };

    CoNetworkDispatcher();

    bool _getInterfaces(std::vector<CoNetworkInterface>& out, Type type, const FilterCB& filter,
                        std::string* error);
    void _addObserver(Type type, Observer* observer);
    void _removeObserver(Type type, Observer* observer);
    bool _refresh(bool force, std::string* error);
    // The work of one refresh; the refresh lock is held.
    bool refreshNoLock(std::string* error);
    // A forced refresh that never waits for the refresh lock (configuration reloads).
    void requestRefresh();
    // Runs the refreshes asked for meanwhile; the NoLock form with the refresh lock held.
    void runPendingRefreshes();
    void runPendingRefreshesNoLock();
    bool updateInterfaces(const std::vector<std::string>& metadataNames,
                          const std::vector<std::string>& dataNames,
                          const std::vector<std::string>& multicastNames, Lists& out);
    void signalObservers(Type type, const std::vector<Entry>& previous,
                         const std::vector<Entry>& current);
    void printInvalidInterfaces(const std::vector<Entry>& list,
                                const std::vector<std::string>& names, const char* label) const;

    std::atomic<bool> _refreshed{false};
    // Held for a whole refresh, observers' calls included; recursive, so that an observer
    // may remove itself from inside its call.
    CoMutex _refreshMutex{true};
    // A forced refresh was asked for and not run yet.
    std::atomic<bool> _refreshPending{false};
    // Guards the lists, the observer map and the last error.
    mutable CoMutex _mutex;
    Lists _lists;
    std::map<Type, std::unordered_set<Observer*>> _observers;
    std::unique_ptr<CoNetworkDispatcherNativeData> _nativeData;
    std::unique_ptr<Monitor> _monitor;
};

}  // namespace Vantle

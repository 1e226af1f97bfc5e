// The stand-in's network preferences and configuration store.
#include <SystemConfiguration/SystemConfiguration.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <regex.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "StandIn.h"

using macosxStandIn::NetworkService;
using macosxStandIn::detail::Object;
namespace detail = macosxStandIn::detail;
namespace standIn = macosxStandIn;

// A snapshot taken by SCPreferencesCreate. Preferences that are already open keep their own copy
// of the services, so a later setNetworkServices or removeCurrentNetworkSet shows up in the next
// ones opened, not in these.
struct SCStandInPreferences : Object {
    SCStandInPreferences() : Object(detail::kPreferences) {}
    bool hasSet = false;
    std::vector<NetworkService> services;
};

struct SCStandInNetworkSet : Object {
    SCStandInNetworkSet() : Object(detail::kNetworkSet) {}
    ~SCStandInNetworkSet() override { CFRelease(order); }
    CFArrayRef order = nullptr;
};

struct SCStandInNetworkInterface : Object {
    SCStandInNetworkInterface() : Object(detail::kNetworkInterface) {}
    ~SCStandInNetworkInterface() override {
        CFRelease(bsdName);
        CFRelease(displayName);
        CFRelease(type);
    }
    CFStringRef bsdName = nullptr;
    CFStringRef displayName = nullptr;
    CFStringRef type = nullptr;
    // The whole entry is copied, so SCNetworkInterfaceCopyMediaOptions can still answer after the
    // preferences are gone.
    NetworkService service;
};

struct SCStandInNetworkService : Object {
    SCStandInNetworkService() : Object(detail::kNetworkService) {}
    ~SCStandInNetworkService() override { CFRelease(interface); }
    bool enabled = true;
    // Owned by the service and released with it. Stays null when the entry has no interface.
    SCNetworkInterfaceRef interface = nullptr;
};

struct SCStandInDynamicStore : Object {
    SCStandInDynamicStore();
    ~SCStandInDynamicStore() override;
    std::string name;
    SCDynamicStoreCallBack callout = nullptr;
    void* info = nullptr;
    std::vector<std::string> keys;
    std::vector<std::string> patterns;
    CFRunLoopSourceRef source = nullptr;  // the one made for it, if any
};

namespace {

struct NetworkState {
    // Until a test chooses the services (or takes the set away), the set is this
    // machine's: one Ethernet service per interface but loopback, as getifaddrs finds them
    // when the preferences are opened.
    bool chosen = false;
    bool hasSet = false;
    std::vector<NetworkService> services;
    int setCopies = 0;
    // Plain pointers without a reference: the constructor of a store adds it and the destructor
    // takes it out. An entry may therefore belong to a store whose last reference is already gone
    // and whose destructor is waiting for the lock.
    std::set<SCDynamicStoreRef> stores;
};

// Callers hold detail::lock() while they use the result. The object is allocated once and not
// destroyed, so a store released during program exit can still take itself out of the set.
NetworkState& state() {
    static NetworkState* s = new NetworkState;
    return *s;
}

std::vector<NetworkService> machineServices() {
    std::vector<NetworkService> services;
    ifaddrs* list = nullptr;
    // A failed enumeration gives an empty list. SCPreferencesCreate still reports a set then, one
    // with no services in its order.
    if (getifaddrs(&list) != 0)
        return services;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr || (entry->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        const std::string name = entry->ifa_name;
        // getifaddrs lists an interface once per address, so en0 with an IPv4 and an IPv6 address
        // comes up at least twice. The name check keeps the first and makes a single service,
        // "machine-en0".
        if (std::any_of(services.begin(), services.end(),
                        [&](const NetworkService& known) { return known.bsdName == name; }))
            continue;
        NetworkService service;
        service.id = "machine-" + name;
        service.bsdName = name;
        service.displayName = name;
        service.type = "Ethernet";
        service.mediaSubType = "autoselect";
        services.push_back(service);
    }
    freeifaddrs(list);
    return services;
}

// Kept per thread, so a failure on one thread is not seen by SCError on another. Successful calls
// leave it as it was.
thread_local int t_error = 0;
// The error of a set that is not there.
constexpr int kNoCurrentSet = 1004;

// Fails the call for the thread when a test asked for it.
bool failing(standIn::Call call) {
    // The callers in this file ask before they take detail::lock(), or after they have let it go.
    int error = detail::failureOf(call);
    if (error != 0)
        t_error = error;
    return error != 0;
}

bool matchesWhole(const std::string& pattern, const std::string& key) {
    regex_t compiled;
    // The parentheses make the anchors hold for the whole pattern: "a|b" becomes "^(a|b)$", while
    // without them "^a|b$" would also accept "ax". A pattern that does not compile matches
    // nothing.
    if (regcomp(&compiled, ("^(" + pattern + ")$").c_str(), REG_EXTENDED | REG_NOSUB) != 0)
        return false;
    bool matched = regexec(&compiled, key.c_str(), 0, nullptr, 0) == 0;
    regfree(&compiled);
    return matched;
}

}  // namespace

SCStandInDynamicStore::SCStandInDynamicStore() : Object(detail::kDynamicStore) {
    // The constructor takes the lock itself and the mutex is not recursive, so a store must be
    // created before its creator locks.
    std::lock_guard<std::mutex> guard(detail::lock());
    state().stores.insert(this);
}

SCStandInDynamicStore::~SCStandInDynamicStore() {
    {
        std::lock_guard<std::mutex> guard(detail::lock());
        state().stores.erase(this);
    }
    // Released outside the block above, so that whatever the release sets off does not run under
    // the lock.
    CFRelease(source);
}

extern "C" {

const CFStringRef kSCDynamicStoreDomainState = CFSTR("State:");
const CFStringRef kSCCompAnyRegex = CFSTR("[^/]+");
const CFStringRef kSCEntNetIPv4 = CFSTR("IPv4");
const CFStringRef kSCEntNetIPv6 = CFSTR("IPv6");
const CFStringRef kSCEntNetDNS = CFSTR("DNS");

int SCError(void) {
    return t_error;
}

const char* SCErrorString(int status) {
    // The text is valid until the next call with a nonzero status on the same thread, which
    // overwrites it. The longest int needs 32 bytes here with its terminator, so nothing is cut
    // off.
    thread_local char text[64];
    if (status == 0)
        return "Success!";
    std::snprintf(text, sizeof text, "Configuration error %d", status);
    return text;
}

SCPreferencesRef SCPreferencesCreate(CFAllocatorRef, CFStringRef, CFStringRef) {
    if (failing(standIn::Call::PreferencesCreate))
        return nullptr;
    auto* prefs = new SCStandInPreferences;
    std::lock_guard<std::mutex> guard(detail::lock());
    // Three cases: nothing chosen gives the machine's set, setNetworkServices gives a set with the
    // test's services, and removeCurrentNetworkSet (chosen without hasSet) gives none.
    prefs->hasSet = state().hasSet || !state().chosen;
    prefs->services = state().chosen ? state().services : machineServices();
    return prefs;
}

SCNetworkSetRef SCNetworkSetCopyCurrent(SCPreferencesRef prefs) {
    {
        std::lock_guard<std::mutex> guard(detail::lock());
        // Counted before any check, so attempts that return null count as well.
        ++state().setCopies;
    }
    if (prefs == nullptr || failing(standIn::Call::NetworkSetCopyCurrent))
        return nullptr;
    if (!prefs->hasSet) {
        t_error = kNoCurrentSet;
        return nullptr;
    }
    // The order of the set is the order of the services in the preferences.
    std::vector<std::string> ids;
    for (const NetworkService& service : prefs->services)
        ids.push_back(service.id);
    auto* set = new SCStandInNetworkSet;
    set->order = detail::makeStringArray(ids);
    return set;
}

CFArrayRef SCNetworkSetGetServiceOrder(SCNetworkSetRef set) {
    return set != nullptr ? set->order : nullptr;
}

// Finds the first entry with the ID; a later duplicate cannot be reached. An unknown ID returns
// null without setting an error. The caller owns the result.
SCNetworkServiceRef SCNetworkServiceCopy(SCPreferencesRef prefs, CFStringRef serviceID) {
    if (prefs == nullptr)
        return nullptr;
    const std::string id = detail::textOf(serviceID);
    for (const NetworkService& entry : prefs->services) {
        if (entry.id != id)
            continue;
        auto* service = new SCStandInNetworkService;
        service->enabled = entry.enabled;
        if (entry.hasInterface) {
            auto* interface = new SCStandInNetworkInterface;
            interface->service = entry;
            interface->bsdName = entry.hasBsdName ? detail::makeString(entry.bsdName) : nullptr;
            interface->displayName = detail::makeString(entry.displayName);
            interface->type = detail::makeString(entry.type);
            // The service takes over the reference from creation, so the interface is not released
            // here.
            service->interface = interface;
        }
        return service;
    }
    return nullptr;
}

Boolean SCNetworkServiceGetEnabled(SCNetworkServiceRef service) {
    return service != nullptr && service->enabled;
}

SCNetworkInterfaceRef SCNetworkServiceGetInterface(SCNetworkServiceRef service) {
    return service != nullptr ? service->interface : nullptr;
}

CFStringRef SCNetworkInterfaceGetBSDName(SCNetworkInterfaceRef interface) {
    return interface != nullptr ? interface->bsdName : nullptr;
}

CFStringRef SCNetworkInterfaceGetLocalizedDisplayName(SCNetworkInterfaceRef interface) {
    return interface != nullptr ? interface->displayName : nullptr;
}

CFStringRef SCNetworkInterfaceGetInterfaceType(SCNetworkInterfaceRef interface) {
    return interface != nullptr ? interface->type : nullptr;
}

Boolean SCNetworkInterfaceCopyMediaOptions(SCNetworkInterfaceRef interface,
                                           CFDictionaryRef* current, CFDictionaryRef* active,
                                           CFArrayRef* available, Boolean) {
    // Unreadable media returns false and leaves the caller's outputs untouched.
    if (interface == nullptr || !interface->service.mediaReadable)
        return false;
    if (current != nullptr)
        *current = nullptr;
    if (available != nullptr)
        *available = nullptr;
    if (active != nullptr) {
        // Without a media subtype the caller gets an empty dictionary, not null, and owns it
        // either way.
        std::map<std::string, std::string> values;
        if (interface->service.hasMediaSubType)
            values["MediaSubType"] = interface->service.mediaSubType;
        *active = detail::makeDictionary(values);
    }
    return true;
}

SCDynamicStoreRef SCDynamicStoreCreate(CFAllocatorRef, CFStringRef name,
                                       SCDynamicStoreCallBack callout,
                                       SCDynamicStoreContext* context) {
    if (failing(standIn::Call::DynamicStoreCreate))
        return nullptr;
    // Made before the guard, because its constructor locks the same mutex.
    auto* store = new SCStandInDynamicStore;
    std::lock_guard<std::mutex> guard(detail::lock());
    store->name = detail::textOf(name);
    store->callout = callout;
    // Just the info pointer is taken from the context; its retain and release callbacks are not
    // called, so the caller keeps info valid for as long as the callout can run.
    store->info = context != nullptr ? context->info : nullptr;
    return store;
}

CFStringRef SCDynamicStoreKeyCreateComputerName(CFAllocatorRef) {
    return detail::makeString("Setup:/System");
}

CFStringRef SCDynamicStoreKeyCreateHostNames(CFAllocatorRef) {
    return detail::makeString("Setup:/Network/HostNames");
}

CFStringRef SCDynamicStoreKeyCreateNetworkGlobalEntity(CFAllocatorRef, CFStringRef domain,
                                                       CFStringRef entity) {
    return detail::makeString(
        standIn::globalEntityKey(detail::textOf(domain), detail::textOf(entity)));
}

// With kSCCompAnyRegex as the interface name this builds a pattern instead of a key:
// "State:/Network/Interface/[^/]+/IPv4" matches the IPv4 key of en0 as well as that of en1.
CFStringRef SCDynamicStoreKeyCreateNetworkInterfaceEntity(CFAllocatorRef, CFStringRef domain,
                                                          CFStringRef interfaceName,
                                                          CFStringRef entity) {
    return detail::makeString(standIn::interfaceEntityKey(
        detail::textOf(domain), detail::textOf(interfaceName), detail::textOf(entity)));
}

Boolean SCDynamicStoreSetNotificationKeys(SCDynamicStoreRef store, CFArrayRef keys,
                                          CFArrayRef patterns) {
    if (store == nullptr || failing(standIn::Call::SetNotificationKeys))
        return false;
    auto* target = const_cast<SCStandInDynamicStore*>(store);
    std::lock_guard<std::mutex> guard(detail::lock());
    // Both lists are replaced, not extended.
    target->keys = detail::textsOf(keys);
    target->patterns = detail::textsOf(patterns);
    return true;
}

CFRunLoopSourceRef SCDynamicStoreCreateRunLoopSource(CFAllocatorRef, SCDynamicStoreRef store,
                                                     CFIndex) {
    if (store == nullptr || failing(standIn::Call::CreateRunLoopSource))
        return nullptr;
    auto* target = const_cast<SCStandInDynamicStore*>(store);
    CFRunLoopSourceRef source = detail::makeSource();
    CFRunLoopSourceRef previous = nullptr;
    {
        std::lock_guard<std::mutex> guard(detail::lock());
        previous = target->source;
        // A second reference, for the store; the first goes to the caller. A repeated call
        // replaces the store's source, and postStoreChange then posts to the newest one.
        target->source = static_cast<CFRunLoopSourceRef>(const_cast<void*>(CFRetain(source)));
    }
    // Dropped after the lock is released, as in the store's destructor.
    CFRelease(previous);
    return source;
}

}  // extern "C"

namespace macosxStandIn {

// An empty list still means that there is a set, with an empty order. For no set at all there is
// removeCurrentNetworkSet.
void setNetworkServices(const std::vector<NetworkService>& services) {
    std::lock_guard<std::mutex> guard(detail::lock());
    state().chosen = true;
    state().hasSet = true;
    state().services = services;
}

void removeCurrentNetworkSet() {
    std::lock_guard<std::mutex> guard(detail::lock());
    state().chosen = true;
    state().hasSet = false;
    state().services.clear();
}

int networkSetCopies() {
    std::lock_guard<std::mutex> guard(detail::lock());
    return state().setCopies;
}

namespace {

// The keys or the patterns of the store made under the name.
std::vector<std::string> watchedBy(const std::string& storeName, bool patterns) {
    std::lock_guard<std::mutex> guard(detail::lock());
    // The set is sorted by pointer, so with two stores of one name either may answer. An unknown
    // name gives an empty list, just like a store that watches nothing.
    for (SCDynamicStoreRef store : state().stores) {
        if (store->name == storeName)
            return patterns ? store->patterns : store->keys;
    }
    return {};
}

}  // namespace

std::vector<std::string> notificationKeys(const std::string& storeName) {
    return watchedBy(storeName, false);
}

std::vector<std::string> notificationPatterns(const std::string& storeName) {
    return watchedBy(storeName, true);
}

// Works in two steps: picks the watching stores under the lock and takes references to them, then
// posts to their sources without it. A store is posted to at most once per call, however many keys
// match.
int postStoreChange(const std::vector<std::string>& changedKeys) {
    std::vector<std::pair<SCDynamicStoreRef, CFRunLoopSourceRef>> told;
    {
        std::lock_guard<std::mutex> guard(detail::lock());
        for (SCDynamicStoreRef store : state().stores) {
            bool watched = false;
            for (const std::string& key : changedKeys) {
                for (const std::string& wanted : store->keys)
                    watched = watched || wanted == key;
                for (const std::string& pattern : store->patterns)
                    watched = watched || matchesWhole(pattern, key);
            }
            // retainIfAlive comes last because its success takes a reference, which must end up in
            // told to be released later. A failed check after it would leak the store.
            if (watched && store->source != nullptr && detail::isScheduled(store->source) &&
                detail::retainIfAlive(store)) {
                // The source gets its own reference, since SCDynamicStoreCreateRunLoopSource may
                // replace it once the lock is free.
                CFRetain(store->source);
                told.emplace_back(store, store->source);
            }
        }
    }
    int count = 0;
    for (auto& entry : told) {
        // Takes over the reference from retainIfAlive. The posted block holds a copy, so the store
        // lives until the block is destroyed, even if its owner releases it first.
        std::shared_ptr<const SCStandInDynamicStore> store(entry.first,
                                                           [](const void* p) { CFRelease(p); });
        bool posted = detail::post(entry.second, [store, changedKeys] {
            // The callout gets the full list of changed keys, including those this store does not
            // watch.
            CFArrayRef keys = detail::makeStringArray(changedKeys);
            store->callout(store.get(), keys, store->info);
            CFRelease(keys);
        });
        if (posted)
            ++count;
        CFRelease(entry.second);
    }
    // Stores whose notice was posted, not callouts that have already run.
    return count;
}

// The domain brings its own colon: "State:" and "DNS" give "State:/Network/Global/DNS".
std::string globalEntityKey(const std::string& domain, const std::string& entity) {
    return domain + "/Network/Global/" + entity;
}

std::string interfaceEntityKey(const std::string& domain, const std::string& interfaceName,
                               const std::string& entity) {
    return domain + "/Network/Interface/" + interfaceName + "/" + entity;
}

int liveStores() {
    std::lock_guard<std::mutex> guard(detail::lock());
    return static_cast<int>(state().stores.size());
}

namespace detail {

// Returns to the machine's own services for preferences opened from now on. The stores stay
// registered, since live ones take themselves out when destroyed and liveStores must still count
// them.
void resetNetwork() {
    std::lock_guard<std::mutex> guard(lock());
    state().chosen = false;
    state().hasSet = false;
    state().services.clear();
    state().setCopies = 0;
}

}  // namespace detail
}  // namespace macosxStandIn

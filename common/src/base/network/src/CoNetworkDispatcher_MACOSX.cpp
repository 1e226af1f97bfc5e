// macOS hooks of the interface dispatcher: which interfaces are enabled, their display
// names, throughputs and precedences come from the network services of the current
// network set; macOS marks no interface as the default route's.
#include <CoreFoundation/CoreFoundation.h>
#include <SystemConfiguration/SystemConfiguration.h>

#include <cctype>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "CoMsgBuilder.h"
#include "CoNetworkDispatcher.h"
#include "zkAssert.h"

namespace Vantle {

namespace {

// Snapshot taken by createNativeData and read by the other hooks through macData. A service's
// position in the vector doubles as its precedence, so the order must be kept.
class MacData : public CoNetworkDispatcherNativeData {
public:
    struct Service {
        std::string name;         // the BSD name, as getifaddrs reports it
        std::string displayName;  // UTF-8
        int throughput = 0;       // Mb/s
    };
    std::vector<Service> services;  // enabled ones, in the set's service order
};

// Releases a framework object when it goes.
class Owned {
public:
    // Takes over one reference, so it may be given only objects from Create or Copy functions.
    // Wrapping the result of a Get function would release a reference that belongs to someone
    // else.
    explicit Owned(CFTypeRef object) : _object(object) {}
    ~Owned() {
        if (_object != nullptr)
            CFRelease(_object);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;

private:
    CFTypeRef _object;
};

std::string utf8(CFStringRef text) {
    if (text == nullptr)
        return std::string();
    // The direct pointer is only a shortcut: it may be null for a perfectly good string, and the
    // text is then converted into a buffer sized for the worst case plus the terminating zero.
    if (const char* direct = CFStringGetCStringPtr(text, kCFStringEncodingUTF8))
        return direct;
    const CFIndex size =
        CFStringGetMaximumSizeForEncoding(CFStringGetLength(text), kCFStringEncodingUTF8) + 1;
    std::vector<char> buffer(static_cast<size_t>(size));
    if (!CFStringGetCString(text, buffer.data(), size, kCFStringEncodingUTF8))
        return std::string();
    return buffer.data();
}

// "MediaSubType" of the interface's active media options; empty when there is none.
std::string activeMediaSubType(SCNetworkInterfaceRef interface) {
    CFDictionaryRef active = nullptr;
    if (!SCNetworkInterfaceCopyMediaOptions(interface, nullptr, &active, nullptr, false) ||
        active == nullptr)
        return std::string();
    // The dictionary must outlive the value looked up in it, which is borrowed. The return below
    // builds its std::string before the owner releases the dictionary.
    Owned owner(active);
    CFTypeRef value = CFDictionaryGetValue(active, CFSTR("MediaSubType"));
    if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID())
        return std::string();
    return utf8(static_cast<CFStringRef>(value));
}

// The Mb/s of a media sub type such as "1000baseT" or "10GbaseT".
int throughputOfMedia(const std::string& name, const std::string& subType) {
    if (subType.empty() || subType == "none")
        return 0;
    if (subType == "autoselect")
        return 100;
    int number = 0;
    size_t end = 0;
    try {
        // Parsing stops at the first non-digit and leaves its position in end. "1000baseT" gives
        // 1000 with end at 'b', so 1000 Mb/s; "10GbaseT" gives 10 with end at 'G', so 10 * 1000 =
        // 10000. Text without a leading number, or one too large for int, throws a logic_error
        // subclass and ends up as 0.
        number = std::stoi(subType, &end, 10);
    } catch (const std::logic_error&) {
        number = 0;
    }
    // A number the dispatcher could not use (negative, or too large in gigabits) counts
    // as unknown too.
    const bool gigabits = end < subType.size() && subType[end] == 'G';
    // The bound is tested before the multiplication below, so number * 1000 cannot overflow: with
    // a 32-bit int, 2147483 is the largest gigabit figure accepted.
    if (number <= 0 || (gigabits && number > std::numeric_limits<int>::max() / 1000)) {
        CO_MSG_WARN("Unknown interface [%s] media sub type [%s]", name.c_str(), subType.c_str());
        ZK_TSY_ASSERT(!"Unknown media sub type!");
        return 100;
    }
    return gigabits ? number * 1000 : number;
}

int guessThroughput(const std::string& name, const std::string& type,
                    SCNetworkInterfaceRef interface) {
    if (type == "AirPort" || type == "IEEE80211" || type == "FireWire")
        return 100;
    // Only these types have their media options queried; the others get a fixed 100. A wired
    // interface without an active media sub type ends up with 0, not 100.
    if (type == "Ethernet" || type == "VLAN")
        return throughputOfMedia(name, activeMediaSubType(interface));
    if (type == "Bridge" || type == "PPP") {
        CO_MSG_DEBUG("Ignored interface [%s] type [%s]", name.c_str(), type.c_str());
        return 100;
    }
    CO_MSG_WARN("Unknown interface [%s] type [%s]", name.c_str(), type.c_str());
    ZK_TSY_ASSERT(!"Unknown interface type!");
    return 100;
}

const MacData& macData(const std::unique_ptr<CoNetworkDispatcherNativeData>& data) {
    // Missing data raises the same exception as data of a foreign type, which the reference cast
    // below throws by itself. Callers thus never see a null.
    if (data == nullptr)
        throw std::bad_cast();
    return dynamic_cast<const MacData&>(*data);
}

// The first service on the interface, or null.
const MacData::Service* serviceOf(const MacData& data, const char* name, size_t* index) {
    // Several services can share one BSD name; the earliest in service order decides the display
    // name, throughput and precedence. When nothing matches, index is left untouched, which
    // guessPrecedence relies on.
    for (size_t i = 0; i < data.services.size(); ++i) {
        if (data.services[i].name == name) {
            if (index != nullptr)
                *index = i;
            return &data.services[i];
        }
    }
    return nullptr;
}

}  // namespace

std::unique_ptr<CoNetworkDispatcherNativeData> CoNetworkDispatcher::createNativeData() {
    // The object exists before anything can fail, so the error paths return an empty service list,
    // not null. The hooks then find no service, and isEnabled answers false for every name instead
    // of throwing.
    auto data = std::make_unique<MacData>();
    SCPreferencesRef prefs = SCPreferencesCreate(kCFAllocatorDefault, CFSTR("iflist"), nullptr);
    if (prefs == nullptr) {
        CO_MSG_ERROR("Could not read the network preferences: %s", SCErrorString(SCError()));
        return data;
    }
    Owned prefsOwner(prefs);
    SCNetworkSetRef set = SCNetworkSetCopyCurrent(prefs);
    if (set == nullptr) {
        CO_MSG_ERROR("Could not read the current network set: %s", SCErrorString(SCError()));
        return data;
    }
    Owned setOwner(set);
    // The array is borrowed from the set, so it gets no Owned; setOwner keeps it alive through the
    // loop. A null order counts as zero services.
    CFArrayRef order = SCNetworkSetGetServiceOrder(set);
    const CFIndex count = order != nullptr ? CFArrayGetCount(order) : 0;
    data->services.reserve(static_cast<size_t>(count));
    for (CFIndex i = 0; i < count; ++i) {
        auto id = static_cast<CFStringRef>(CFArrayGetValueAtIndex(order, i));
        SCNetworkServiceRef service = SCNetworkServiceCopy(prefs, id);
        if (service == nullptr)
            continue;
        Owned serviceOwner(service);
        // Disabled services are dropped here, so they take up no precedence: if the second of
        // three is disabled, the third gets index 1.
        if (!SCNetworkServiceGetEnabled(service))
            continue;
        SCNetworkInterfaceRef interface = SCNetworkServiceGetInterface(service);
        if (interface == nullptr)
            continue;
        std::string name = utf8(SCNetworkInterfaceGetBSDName(interface));
        if (name.empty())
            continue;
        MacData::Service entry;
        entry.displayName = utf8(SCNetworkInterfaceGetLocalizedDisplayName(interface));
        std::string type = utf8(SCNetworkInterfaceGetInterfaceType(interface));
        // The qualifier is needed because inside this member function the plain name would find
        // the member guessThroughput, which takes only a name. The call must also precede the move
        // of name below.
        entry.throughput = Vantle::guessThroughput(name, type, interface);
        entry.name = std::move(name);
        data->services.push_back(std::move(entry));
    }
    return data;
}

bool CoNetworkDispatcher::isEnabled(const char* name) const {
    // An interface is enabled exactly when an enabled service of the current set uses it, so one
    // without a service, such as loopback, is refused.
    return serviceOf(macData(_nativeData), name, nullptr) != nullptr;
}

std::string CoNetworkDispatcher::getDisplayName(const char* name) const {
    const MacData::Service* service = serviceOf(macData(_nativeData), name, nullptr);
    return service != nullptr ? service->displayName : std::string(name);
}

unsigned CoNetworkDispatcher::guessThroughput(const char* name) const {
    const MacData::Service* service = serviceOf(macData(_nativeData), name, nullptr);
    return service != nullptr ? static_cast<unsigned>(service->throughput) : 0;
}

unsigned CoNetworkDispatcher::guessPrecedence(const char* name) const {
    const MacData& data = macData(_nativeData);
    // Starting from the list's size puts an interface without a service behind all the others:
    // with three services the known ones get 0 to 2 and an unknown one gets 3. Lower is preferred.
    size_t index = data.services.size();
    serviceOf(data, name, &index);
    return static_cast<unsigned>(index);
}

std::string CoNetworkDispatcher::getDefaultGateway() {
    return std::string();
}

}  // namespace Vantle

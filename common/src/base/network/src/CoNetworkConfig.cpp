#include "CoNetworkConfig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "CoConfigFileReader.h"
#include "CoException.h"
#include "CoFileMonitor.h"
#include "CoFilePath.h"
#include "CoIoTcpServerDescriptor.h"
#include "CoMsgBuilder.h"
#include "CoPerThread.h"
#include "CoSettingWarnings.h"
#include "CoSubjectHint.h"
#include "CoUUID.h"
#include "ScopeGuard.h"
#include "StringUtil.h"
#include "zkAssert.h"

namespace Vantle {

namespace {

const char kDefaultPath[] = "/opt/Korbeck/cfg/network.cfg";
// The file is watched this long after it was first read: a program that ends sooner (a
// tool does) never needs the watch, and ending a kernel watch costs the process a grace
// period of the kernel, many milliseconds on a busy machine. A change made meanwhile is
// found when the watch begins.
constexpr int kWatchDelayMs = 1000;

// Watches the directory of network.cfg rather than the file itself: a file replaced by
// a rename (as editors and the configuration writer do) is a new file that a watch on
// the old one would never see.
class FileMonitorNotifier : public CoFileMonitor::Notifier {
public:
    void notify(const CoFileMonitor::Event& event) override {
        {
            CoMutexGuard guard(_mutex);
            // An empty name is the directory itself (moved, removed).
            if (!event.name.empty() && event.name != _fileName)
                return;
        }
        CoNetworkConfig::getInstance().reset(true);
    }

    void watchBegan(const std::string& /*path*/) override {
        CoNetworkConfig& config = CoNetworkConfig::getInstance();
        if (config.changedSinceRead())
            config.reset(true);
    }

    // Moves the watch to the directory of `path`; nothing when it is there already.
    // Takes the file monitor's lock when the watch moves.
    void watch(const std::string& path) {
        CoFilePath file(path);
        std::string directory = path.empty() ? std::string() : file.directoryName();
        std::string fileName = path.empty() ? std::string() : file.baseName();
        std::string old;
        {
            CoMutexGuard guard(_mutex);
            if (directory == _directory && fileName == _fileName)
                return;
            old = _directory;
            _directory.clear();
            _fileName = fileName;
        }
        if (!old.empty())
            CoFileMonitor::removePath(old, this);
        if (directory.empty())
            return;
        if (CoFileMonitor::addPathLater(directory, this, kWatchDelayMs)) {
            CoMutexGuard guard(_mutex);
            _directory = directory;
        }
    }

private:
    CoMutex _mutex;
    std::string _directory;
    std::string _fileName;
};

// Never destroyed, as the configuration: the file monitor's thread tells it of changes
// until the process is gone.
FileMonitorNotifier& fileNotifier() {
    static FileMonitorNotifier& notifier = *new FileMonitorNotifier;
    return notifier;
}

// How deep this thread is in telling the configuration's observers, and the watch that
// a reload inside that telling asked for. The file monitor's thread holds its own lock
// while it tells of a change and then waits for the observers' lock, so a watch is never
// moved while this thread holds that lock: the outermost telling moves it afterwards.
// Kept as long as the thread: a static destructor may still read the configuration.
struct Dispatch {
    int depth = 0;
    bool watchPending = false;
    std::string watchPath;
};
Dispatch& dispatch() noexcept {
    return CoPerThread<Dispatch>::get();
}

bool dynamicPortRange(unsigned& low, unsigned& high) {
    return CoNetworkConfig::getInstance().getDynamicPortRange(low, high);
}

std::string trim(const std::string& text) {
    const char* blanks = " \t\r\n\f\v";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// inet_network of a dotted address; false where it gives -1 (which also rules out
// 255.255.255.255 itself).
bool toHostAddress(const char* text, uint32_t& out) {
    if (text == nullptr)
        return false;
    in_addr_t value = inet_network(text);
    if (value == INADDR_NONE)
        return false;
    out = static_cast<uint32_t>(value);
    return true;
}

std::string dotted(uint32_t hostOrder) {
    in_addr address{};
    address.s_addr = htonl(hostOrder);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

}  // namespace

// ---- IPRangeFilter ----

bool CoNetworkConfig::IPRangeFilter::inRange(const char* address) const {
    uint32_t value = 0;
    if (!toHostAddress(address, value))
        return false;
    return value >= low && value <= high;
}

void CoNetworkConfig::parseIPRangeFilters(const std::string& text,
                                          std::vector<IPRangeFilter>& out) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        size_t end = comma == std::string::npos ? text.size() : comma;
        std::string token = text.substr(start, end - start);
        start = end + 1;
        if (token.empty())
            continue;

        size_t slash = token.find('/');
        std::string addressText = token.substr(0, slash);
        uint32_t address = 0;
        if (!toHostAddress(addressText.c_str(), address)) {
            CO_MSG_WARN("Invalid IP range filter %s", token.c_str());
            continue;
        }
        uint32_t mask = 0xffffffffu;
        if (slash != std::string::npos) {
            std::string maskText = token.substr(slash + 1);
            if (maskText.find('.') != std::string::npos) {
                if (maskText != "255.255.255.255" && !toHostAddress(maskText.c_str(), mask)) {
                    CO_MSG_WARN("Invalid IP range filter mask %s", token.c_str());
                    continue;
                }
            } else {
                // A number out of range comes back as LONG_MIN or LONG_MAX: outside 1 to
                // 32 as well.
                char* endOfNumber = nullptr;
                long bits = std::strtol(maskText.c_str(), &endOfNumber, 10);
                if (endOfNumber == maskText.c_str() || bits < 1 || bits > 32) {
                    CO_MSG_WARN("Invalid IP range filter prefix %s", token.c_str());
                    continue;
                }
                mask = bits == 32 ? 0xffffffffu : ~(0xffffffffu >> bits);
            }
        }
        out.push_back(IPRangeFilter{address & mask, address | ~mask});
    }
}

// ---- CoNetworkConfig ----

// Never destroyed: the library's threads read it until the process is gone, whatever the
// order in which the process's static objects go at exit.
CoNetworkConfig& CoNetworkConfig::getInstance() {
    static CoNetworkConfig& instance = *new CoNetworkConfig;
    return instance;
}

const char* CoNetworkConfig::getConfigFileName() {
    // A set-user-ID program must not let its caller choose the file it creates as root.
    const char* path = secure_getenv("ZK_NETWORK_CFG_FILE");
    return path != nullptr ? path : kDefaultPath;
}

CoNetworkConfig::CoNetworkConfig() : CoLastErrLogger(false), _mutex(false) {
    CoIoTcpServerDescriptor::setDynamicPortRangeCB(&dynamicPortRange);
}

CoNetworkConfig::~CoNetworkConfig() {
    CoIoTcpServerDescriptor::setDynamicPortRangeCB(nullptr);
}

void CoNetworkConfig::reset(bool notify) {
    {
        CoMutexGuard guard(_mutex);
        _stale = true;
    }
    if (notify)
        tellObservers();
}

bool CoNetworkConfig::FileState::operator==(const FileState& other) const {
    return exists == other.exists && device == other.device && inode == other.inode &&
           size == other.size && modifiedNs == other.modifiedNs && changedNs == other.changedNs;
}

CoNetworkConfig::FileState CoNetworkConfig::stateOf(const std::string& path) {
    FileState state;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return state;
    auto ns = [](const timespec& t) {
        return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
    };
    state.exists = true;
    state.device = static_cast<uint64_t>(info.st_dev);
    state.inode = static_cast<uint64_t>(info.st_ino);
    state.size = static_cast<uint64_t>(info.st_size);
#if defined(__APPLE__)
    state.modifiedNs = ns(info.st_mtimespec);
    state.changedNs = ns(info.st_ctimespec);
#else
    state.modifiedNs = ns(info.st_mtim);
    state.changedNs = ns(info.st_ctim);
#endif
    return state;
}

bool CoNetworkConfig::changedSinceRead() const {
    CoMutexGuard guard(_mutex);
    // Not read yet, or to be read again anyway.
    if (_parser == nullptr || _stale)
        return false;
    const std::string path = getConfigFileName();
    return !(stateOf(path) == _read);
}

void CoNetworkConfig::tellObservers() {
    Dispatch& state = dispatch();
    ++state.depth;
    {
        ScopeGuard leave([&state] { --state.depth; });
        dispatchNotification(CoContentChangedHint());
    }
    if (state.depth == 0) {
        while (state.watchPending) {
            state.watchPending = false;
            fileNotifier().watch(state.watchPath);
        }
    }
}

void CoNetworkConfig::failNoLock(Sayings& sayings, std::optional<CoMsg::Msg> message) const {
    if (_said == lastError())
        return;
    _said = lastError();
    if (message.has_value())
        sayings.errors.push_back(std::move(*message));
}

void CoNetworkConfig::say(const Sayings& sayings) const {
    for (const std::string& warning : sayings.warnings)
        CoSettingWarnings::say(warning, CoSettingWarnings::Unheard::Post);
    for (const CoMsg::Msg& error : sayings.errors)
        routeString(error);
}

bool CoNetworkConfig::untoldLastError(std::string& text) {
    CoMutexGuard guard(_mutex);
    text = lastError();
    if (text == _said)
        return false;
    _said = text;
    return true;
}

bool CoNetworkConfig::parseNoLock(bool create, bool& reloaded, std::string& watchPath,
                                  Sayings& sayings) {
    reloaded = false;
    if (_parser != nullptr && !_stale && !create)
        return true;

    std::string path = getConfigFileName();
    auto reader = std::make_unique<CoConfigFileReader>();
    // Taken before the read: a change while it reads is found again when the watch begins.
    _read = path.empty() ? FileState() : stateOf(path);
    int rc = path.empty() ? ENOENT : reader->read(path.c_str(), CoConfigFileReader::KEEP_WARNINGS);
    if (rc == ENOENT && !create) {
        // No file: an empty configuration, not watched.
        _parser = std::move(reader);
        _stale = false;
        _said.clear();
        return true;
    }
    if (rc == ENOENT) {
        if (path.empty()) {
            failNoLock(sayings, keepError("Could not write to '%s': %s", path.c_str(),
                                          StringUtil::errnoText(ENOENT).c_str()));
            return false;
        }
        std::istringstream in(getTemplate());
        rc = reader->read(in, 0);
        if (rc != 0) {
            failNoLock(sayings, keepError("Could not parse network.cfg: %s",
                                          StringUtil::errnoText(rc).c_str()));
            return false;
        }
    } else if (rc != 0) {
        failNoLock(sayings, keepError("Could not read '%s': %s", path.c_str(),
                                      StringUtil::errnoText(rc).c_str()));
        return false;
    } else {
        sayings.warnings.insert(sayings.warnings.end(), reader->warnings().begin(),
                                reader->warnings().end());
    }

    if (create) {
        std::string uuid;
        reader->get("Local", "UUID", uuid, "");
        if (uuid.empty()) {
            std::string error;
            if (!CoUUID::generate(uuid, error)) {
                failNoLock(sayings, keepError("Could not generate UUID: %s", error.c_str()));
                return false;
            }
            reader->put("Local", "UUID", uuid.c_str());
            std::string directory = CoFilePath(path).directoryName();
            try {
                CoFilePath(directory).createDir(
                    CoFilePath::Permissions(
                        CoFilePath::Permissions::READ | CoFilePath::Permissions::WRITE |
                            CoFilePath::Permissions::EXECUTE,
                        CoFilePath::Permissions::READ | CoFilePath::Permissions::EXECUTE,
                        CoFilePath::Permissions::READ | CoFilePath::Permissions::EXECUTE),
                    {CoFilePath::CREATE_PARENTS, CoFilePath::IGNORE_EXISTING});
            } catch (const CoException& e) {
                failNoLock(sayings,
                           keepError("Could not create '%s': %s", directory.c_str(), e.what()));
                return false;
            }
            rc = reader->write(path.c_str());
            if (rc == EPERM) {
                // Not ours to write: used as it stands on disk, and not watched. The
                // UUID made here was never saved: handing it out would give this host
                // another identity in every process.
                reader->put("Local", "UUID", "");
                _parser = std::move(reader);
                _stale = false;
                _said.clear();
                return true;
            }
            if (rc != 0) {
                failNoLock(sayings, keepError("Could not write to '%s': %s", path.c_str(),
                                              StringUtil::errnoText(rc).c_str()));
                return false;
            }
        }
    }

    _parser = std::move(reader);
    _stale = false;
    _path = path;
    // Read anew: what it says is news, also where it says what was said before.
    _said.clear();
    reloaded = true;
    watchPath = path;
    return true;
}

void CoNetworkConfig::afterParse(bool reloaded, const std::string& watchPath) {
    if (!reloaded)
        return;
    Dispatch& state = dispatch();
    if (state.depth > 0) {
        state.watchPending = true;
        state.watchPath = watchPath;
    } else {
        fileNotifier().watch(watchPath);
    }
    tellObservers();
}

template <class Read>
bool CoNetworkConfig::query(bool create, Read read) {
    bool reloaded = false;
    std::string watchPath;
    Sayings sayings;
    bool ok;
    {
        CoMutexGuard guard(_mutex);
        ok = parseNoLock(create, reloaded, watchPath, sayings);
        read(static_cast<const CoConfigFileReader*>(_parser.get()), sayings);
    }
    say(sayings);
    afterParse(reloaded, watchPath);
    return ok;
}

bool CoNetworkConfig::createIfMissing() {
    return query(true, [](const CoConfigFileReader*, Sayings&) {});
}

bool CoNetworkConfig::getToken(const char* section, const char* name, std::string& out,
                               const char* defaultValue) {
    return query(false, [&](const CoConfigFileReader* parser, Sayings&) {
        const char* fallback = defaultValue != nullptr ? defaultValue : "";
        if (parser != nullptr)
            parser->get(section, name, out, fallback);
        else
            out = fallback;
    });
}

bool CoNetworkConfig::getToken(const char* section, const char* name, unsigned& out,
                               unsigned defaultValue) {
    return getNumber(section, name, out, defaultValue, 0, UINT_MAX);
}

bool CoNetworkConfig::getNumber(const char* section, const char* name, unsigned& out,
                                unsigned defaultValue, unsigned low, unsigned high) {
    return query(false, [&](const CoConfigFileReader* parser, Sayings& sayings) {
        out = defaultValue;
        std::string text;
        if (parser == nullptr || !parser->get(section, name, text, ""))
            return;
        // Decimal digits only: "abc" is no port, "-1" no TTL of 4294967295, and "7555x"
        // not quite 7555.
        const size_t digits = text.find_first_not_of("0123456789");
        errno = 0;
        const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
        const bool whole = !text.empty() && digits == std::string::npos && errno != ERANGE;
        if (whole && value >= low && value <= high) {
            out = static_cast<unsigned>(value);
            return;
        }
        const std::string wrong =
            whole ? "not from " + std::to_string(low) + " to " + std::to_string(high)
                  : std::string("not a whole number");
        const std::string warning = "Invalid value '" + text + "' of " + name + " in [" + section +
                                    "] at line " + std::to_string(parser->lineOf(section, name)) +
                                    " of '" + _path + "': " + wrong + "; " +
                                    std::to_string(defaultValue) + " is used instead";
        sayings.warnings.push_back(warning);
    });
}

bool CoNetworkConfig::getToken(const char* section, const char* name, std::vector<std::string>& out,
                               const char* defaultValue) {
    out.clear();
    std::string text;
    bool ok = getToken(section, name, text, defaultValue);
    if (text.empty())
        return ok;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        out.push_back(trim(
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return ok;
}

bool CoNetworkConfig::getUUID(std::string& out) {
    std::string uuid;
    if (!getToken("Local", "UUID", uuid, ""))
        return false;
    Sayings sayings;
    {
        CoMutexGuard guard(_mutex);
        if (uuid.empty()) {
            // Stored for the caller, not routed: a host without a UUID is not an error yet.
            setSilentMode(true);
            postError("No host UUID configured. Please check %s.", getConfigFileName());
            setSilentMode(false);
            return false;
        }
        if (CoUUID::validate(uuid)) {
            out = uuid;
            return true;
        }
        failNoLock(sayings, keepError("Invalid UUID '%s'", uuid.c_str()));
    }
    say(sayings);
    return false;
}

bool CoNetworkConfig::getDisplayName(std::string& out) {
    return getToken("Local", "DisplayName", out, "");
}

bool CoNetworkConfig::getMetadataInterfaces(std::vector<std::string>& out) {
    return getToken("Interfaces", "Metadata", out, "");
}

bool CoNetworkConfig::getDataInterfaces(std::vector<std::string>& out) {
    return getToken("Interfaces", "Data", out, "");
}

bool CoNetworkConfig::getMulticastInterfaces(std::vector<std::string>& out) {
    return getToken("Interfaces", "Multicast", out, "");
}

bool CoNetworkConfig::getSelfDiscoveryPort(unsigned& inOut) {
    return getNumber("SelfDiscovery", "Port", inOut, inOut, 1, 65535);
}

bool CoNetworkConfig::getSelfDiscoveryTTL(unsigned& inOut) {
    // The time-to-live of a datagram is one byte.
    return getNumber("SelfDiscovery", "TTL", inOut, inOut, 0, 255);
}

bool CoNetworkConfig::getSelfDiscoveryScope(std::string& inOut) {
    std::string fallback = inOut;
    return getToken("SelfDiscovery", "Scope", inOut, fallback.c_str());
}

bool CoNetworkConfig::getDynamicPortRange(unsigned& low, unsigned& high) {
    bool lowRead = getToken("DynamicPorts", "LowerBound", low, kDynamicPortLow);
    bool highRead = getToken("DynamicPorts", "UpperBound", high, kDynamicPortHigh);
    if (high <= kDynamicPortHigh && low >= kDynamicPortLow && high >= low)
        return lowRead || highRead;
    CO_MSG_WARN("Invalid Dynamic port range [%d:%d]; using default [%d:%d].", static_cast<int>(low),
                static_cast<int>(high), static_cast<int>(kDynamicPortLow),
                static_cast<int>(kDynamicPortHigh));
    low = kDynamicPortLow;
    high = kDynamicPortHigh;
    return false;
}

void CoNetworkConfig::getIPRangeFilters(std::vector<IPRangeFilter>& accept,
                                        std::vector<IPRangeFilter>& reject) {
    // A file that cannot be read now keeps the filters of the last good read: a broken
    // edit must not open every address.
    std::string text;
    getToken("Filtering", "Accept", text, "");
    parseIPRangeFilters(text, accept);
    getToken("Filtering", "Reject", text, "");
    parseIPRangeFilters(text, reject);
}

std::string CoNetworkConfig::getIPRangeFiltersInfo() {
    std::vector<IPRangeFilter> accept;
    std::vector<IPRangeFilter> reject;
    getIPRangeFilters(accept, reject);
    std::string info = "IP Range Filters:\n";
    for (const IPRangeFilter& range : accept)
        info += "Accept from " + dotted(range.low) + " to " + dotted(range.high) + "\n";
    for (const IPRangeFilter& range : reject)
        info += "Reject from " + dotted(range.low) + " to " + dotted(range.high) + "\n";
    return info;
}

bool CoNetworkConfig::isIPInValidRange(const char* address) {
    std::vector<IPRangeFilter> accept;
    std::vector<IPRangeFilter> reject;
    getIPRangeFilters(accept, reject);
    if (!accept.empty()) {
        bool accepted = false;
        for (const IPRangeFilter& range : accept)
            accepted = accepted || range.inRange(address);
        if (!accepted)
            return false;
    }
    for (const IPRangeFilter& range : reject) {
        if (range.inRange(address))
            return false;
    }
    return true;
}

void CoNetworkConfig::copyLastErrorTo(const CoLastErrLogger& target) const {
    CoMutexGuard guard(_mutex);
    target.assignError(*this);
}

}  // namespace Vantle

/*
 * Turns a daemon description into an attribute stream and back, compares it with other
 * descriptions, server IDs and plain addresses, and names the daemon's local frame socket. The
 * identity tests build on each other: where no ID settles the matter, they walk the packed address
 * lists through anyAddress and fall back on isLocal for addresses of this machine. Some of them
 * look up host names, so they can take time and their answer can change with the lookup.
 * getFrameMsgQ also has the shared socket directory made, at its first successful name check in
 * the process.
 */
#include "discovery/VantleDaemonInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "CoException.h"
#include "CoFilePath.h"
#include "CoIoTcpDescriptor.h"
#include "CoMsgBuilder.h"
#include "CoNetworkLocal.h"
#include "CoTime.h"
#include "ScopeGuard.h"
#include "StringUtil.h"

using Vantle::CoFilePath;
using Vantle::CoIoTcpDescriptor;
using Vantle::rcAttrStream;

namespace {

// The key of an address entry: "IP" or "FrameIP" with the decimal index.
std::string addressKey(const char* prefix, unsigned index) {
    char key[32];
    std::snprintf(key, sizeof(key), "%s%u", prefix, index);
    return key;
}

// The value of a text record as a C text (a NUL inside ends it); false when absent.
bool readText(const rcAttrStream& stream, const char* name, VantleStr& out) {
    std::string value;
    if (!stream.getStringValue(name, value))
        return false;
    out = value.c_str();
    return true;
}

// Reads "<prefix>0", "<prefix>1", ... up to the first absent key; true when one of the
// entries read is not empty.
bool readAddresses(const rcAttrStream& stream, const char* prefix, VantleStr (&list)[64]) {
    bool anyAddress = false;
    for (unsigned i = 0; i < VantleDaemonInfo::kMaxIPs; ++i) {
        if (!readText(stream, addressKey(prefix, i).c_str(), list[i]))
            break;
        anyAddress = anyAddress || !list[i].isEmpty();
    }
    return anyAddress;
}

void writeAddresses(rcAttrStream& stream, const char* prefix, const VantleStr (&list)[64]) {
    for (unsigned i = 0; i < VantleDaemonInfo::kMaxIPs && !list[i].isEmpty(); ++i)
        stream.addStringValue(addressKey(prefix, i).c_str(), list[i].c_str());
}

// Calls `match` with each non-empty address of the list, up to its first empty entry;
// true as soon as one matches.
template <class Match>
bool anyAddress(const VantleStr (&list)[64], Match match) {
    for (unsigned i = 0; i < VantleDaemonInfo::kMaxIPs && !list[i].isEmpty(); ++i) {
        if (match(list[i].c_str()))
            return true;
    }
    return false;
}

bool sameList(const VantleStr (&a)[64], const VantleStr (&b)[64]) {
    // Goes through all 64 entries, past the first empty one too, so a leftover behind a gap makes
    // two lists differ.
    for (unsigned i = 0; i < VantleDaemonInfo::kMaxIPs; ++i) {
        if (a[i] != b[i])
            return false;
    }
    return true;
}

void setAddress(VantleStr (&list)[64], unsigned i, const char* address) {
    if (i >= VantleDaemonInfo::kMaxIPs) {
        CO_MSG_WARN("Exceeding maximum number of IPs allowed, ignoring %s.",
                    address != nullptr ? address : "");
        return;
    }
    list[i] = address;
}

// The directory of the local frame sockets, made (or opened up) once per process; its
// name is never destroyed, as data connections may be made on any thread up to exit.
const std::string& socketDirectory() {
    static const std::string& path =
        *new std::string(CoFilePath(CoFilePath::tempDir(), "korb").path());
    static std::once_flag made;
    // The exception is caught inside the call: if it got out, call_once would not count as done
    // and getFrameMsgQ would throw. So a failure is logged once, not tried again, and the path is
    // used all the same. An ordinary user whose directory was made by another user comes this way,
    // as fchmod is refused to all but the owner.
    std::call_once(made, [] {
        try {
            VantleDaemonInfo::makeSocketDirectory(path.c_str());
        } catch (const Vantle::CoException& e) {
            CO_MSG_WARN("%s", e.what());
        }
    });
    return path;
}

}  // namespace

VantleDaemonInfo::VantleDaemonInfo() : _lastUpdate(Vantle::CoTime::getTime()) {}

// The fallbacks need this order of reading: metadata before data addresses, host name before
// display name, major version before storage ID. A stream with nothing but Hostname set to h1
// gives h1 as first metadata address, host name, first data address and display name. The versions
// are zeroed because the in-class values are the client's own and would otherwise stand for a
// server that sent none.
VantleDaemonInfo::VantleDaemonInfo(const rcAttrStream& stream)
    : versionMajor(0),
      versionMinor(0),
      versionMaint(0),
      versionBuild(0),
      _lastUpdate(Vantle::CoTime::getTime()) {
    const bool anyMetadataIP = readAddresses(stream, "IP", _metadataIPs);
    VantleStr hostname;
    // Hostname and HostName are two keys: toAttrStream writes the first metadata address under the
    // one and the host name under the other.
    const bool hasHostname = readText(stream, "Hostname", hostname);
    if (!anyMetadataIP)
        _metadataIPs[0] = hostname;
    if (!readText(stream, "HostName", _hostName) && hasHostname)
        _hostName = hostname;
    if (!readAddresses(stream, "FrameIP", _dataIPs))
        _dataIPs[0] = _metadataIPs[0];
    if (!readText(stream, "DisplayName", _displayName))
        _displayName = _hostName;
    std::string osType = VantleOS::OS_TYPE_UNKNOWN_STR;
    stream.getStringValue("OSType", osType);
    _osType = VantleOS::strToOsType(osType.c_str());
    readText(stream, "Database", _database);
    stream.getIntValue("NodePort", _nodePort);
    stream.getIntValue("FramePort", _framePort);
    stream.getIntValue("VersionMajor", versionMajor);
    stream.getIntValue("VersionMinor", versionMinor);
    stream.getIntValue("VersionMaint", versionMaint);
    stream.getIntValue("VersionBuild", versionBuild);
    if (!readText(stream, "Product", _product))
        _product = "unknown";
    if (!readText(stream, "Vendor", _vendor))
        _vendor = "unknown";
    stream.getIntValue("ProductVersionMajor", _productMajor);
    stream.getIntValue("ProductVersionMinor", _productMinor);
    stream.getIntValue("ProductVersionMaint", _productMaint);
    stream.getIntValue("ProductBuild", _productBuild);
    if (!readText(stream, "ProductVersionStr", _productVersion)) {
        // Three ints of at most 11 characters, two dots and the NUL need 36 bytes. Numbers 4, 2
        // and 1 give 4.2.1; the build number is left out.
        char text[64];
        std::snprintf(text, sizeof(text), "%d.%d.%d", _productMajor, _productMinor, _productMaint);
        _productVersion = text;
    }
    // Servers of older protocols have no storage ID.
    if (versionMajor >= 3)
        readText(stream, "StorageId", _storageId);
    readText(stream, "HostUUID", _hostUUID);
    stream.getUInt32Value("Flags", _flags);
}

// The last update is not written, as the reader stamps its own time. A description without data
// addresses writes no FrameIP key and so comes back with its first metadata address as data
// address. The storage ID is written for any version, but the constructor reads it only from major
// version 3 on.
rcAttrStream VantleDaemonInfo::toAttrStream() const {
    rcAttrStream stream;
    writeAddresses(stream, "IP", _metadataIPs);
    writeAddresses(stream, "FrameIP", _dataIPs);
    stream.addStringValue("Hostname", _metadataIPs[0].c_str());
    stream.addStringValue("HostName", _hostName.c_str());
    stream.addStringValue("DisplayName", _displayName.c_str());
    stream.addStringValue("OSType", VantleOS::OsTypeStr(_osType));
    stream.addStringValue("Database", _database.c_str());
    stream.addIntValue("NodePort", _nodePort);
    stream.addIntValue("FramePort", _framePort);
    stream.addIntValue("VersionMajor", versionMajor);
    stream.addIntValue("VersionMinor", versionMinor);
    stream.addIntValue("VersionMaint", versionMaint);
    stream.addIntValue("VersionBuild", versionBuild);
    stream.addStringValue("Product", _product.c_str());
    stream.addStringValue("Vendor", _vendor.c_str());
    stream.addIntValue("ProductVersionMajor", _productMajor);
    stream.addIntValue("ProductVersionMinor", _productMinor);
    stream.addIntValue("ProductVersionMaint", _productMaint);
    stream.addStringValue("ProductVersionStr", _productVersion.c_str());
    stream.addIntValue("ProductBuild", _productBuild);
    stream.addStringValue("StorageId", _storageId.c_str());
    stream.addStringValue("HostUUID", _hostUUID.c_str());
    stream.addUInt32Value("Flags", _flags);
    return stream;
}

bool VantleDaemonInfo::operator==(const VantleDaemonInfo& o) const {
    return sameList(_metadataIPs, o._metadataIPs) && sameList(_dataIPs, o._dataIPs) &&
           _hostName == o._hostName && _displayName == o._displayName && _osType == o._osType &&
           _database == o._database && _nodePort == o._nodePort && _framePort == o._framePort &&
           versionMajor == o.versionMajor && versionMinor == o.versionMinor &&
           versionMaint == o.versionMaint && versionBuild == o.versionBuild &&
           _product == o._product && _vendor == o._vendor && _productMajor == o._productMajor &&
           _productMinor == o._productMinor && _productMaint == o._productMaint &&
           _productVersion == o._productVersion && _productBuild == o._productBuild &&
           _storageId == o._storageId && _hostUUID == o._hostUUID && _flags == o._flags;
}

// Two descriptions with the same display name and database are equivalent in this order even when
// operator== tells them apart, so an ordered set would keep just one of them.
bool operator<(const VantleDaemonInfo& a, const VantleDaemonInfo& b) {
    const int byName = std::strcmp(a.getDisplayName(), b.getDisplayName());
    if (byName != 0)
        return byName < 0;
    return std::strcmp(a.getDatabase(), b.getDatabase()) < 0;
}

const char* VantleDaemonInfo::getMetadataIP(unsigned i) const {
    return i < kMaxIPs ? _metadataIPs[i].c_str() : "";
}

void VantleDaemonInfo::setMetadataIP(unsigned i, const char* address) {
    setAddress(_metadataIPs, i, address);
}

const char* VantleDaemonInfo::getDataIP(unsigned i) const {
    return i < kMaxIPs ? _dataIPs[i].c_str() : "";
}

void VantleDaemonInfo::setDataIP(unsigned i, const char* address) {
    setAddress(_dataIPs, i, address);
}

// Finds the address or else the first empty entry, and moves what stands before it one place up.
// With A, B, C, adding B stops at 1 and gives B, A, C; adding D stops at 3 and gives D, A, B, C.
// An address already first stops at 0 and nothing moves.
void VantleDaemonInfo::prependMetadataIP(const char* address) {
    const VantleStr added(address);
    unsigned stop = 0;
    while (stop < kMaxIPs && !_metadataIPs[stop].isEmpty() && _metadataIPs[stop] != added)
        ++stop;
    if (stop == kMaxIPs) {
        CO_MSG_WARN("Exceeding maximum number of IPs allowed, dropping %s.",
                    _metadataIPs[kMaxIPs - 1].c_str());
        // The shift then overwrites entry 63 instead of writing past the array.
        stop = kMaxIPs - 1;
    }
    for (unsigned i = stop; i > 0; --i)
        _metadataIPs[i] = std::move(_metadataIPs[i - 1]);
    _metadataIPs[0] = added;
}

void VantleDaemonInfo::resetIPs() {
    // Every entry is cleared, not just the first, because operator== also compares those behind an
    // empty one.
    for (unsigned i = 0; i < kMaxIPs; ++i) {
        _metadataIPs[i].clear();
        _dataIPs[i].clear();
    }
}

uint64_t VantleDaemonInfo::stampWithCurrentTime() {
    _lastUpdate = Vantle::CoTime::getTime();
    return _lastUpdate;
}

VantleServerId VantleDaemonInfo::getServerId() const {
    VantleServerId id(_database.c_str(), _metadataIPs[0].c_str(), _nodePort);
    // isSameServer goes by this alone when it is not empty, so the ID still fits the server after
    // its address or port has changed.
    id.storageId = _storageId;
    return id;
}

bool VantleDaemonInfo::isLocal() const {
    // The host UUID is what every server of this host tells every peer: another host may
    // copy it. It can only say that a server is elsewhere; its addresses say whether it is
    // here.
    if (!_hostUUID.isEmpty()) {
        std::string uuid;
        // When this machine's own UUID cannot be read, the addresses decide alone.
        if (Vantle::CoNetworkLocal::getUUID(uuid) && _hostUUID != uuid.c_str())
            return false;
    }
    // Looks for an address that is not local and negates the answer, so one foreign address is
    // enough for false. An empty list holds none and gives true.
    return !anyAddress(_metadataIPs, [](const char* ip) { return !VantleOS::isLocalIP(ip); });
}

// A storage ID on either side settles it, so a description with one and a description without are
// two servers, whatever their addresses. Failing that, the databases must agree, and then a host
// UUID on either side settles it in the same way. Addresses count only when neither side has such
// an ID; ports are not compared.
bool VantleDaemonInfo::isSameServer(const VantleDaemonInfo& other) const {
    if (!_storageId.isEmpty() || !other._storageId.isEmpty())
        return _storageId == other._storageId;
    if (_database != other._database)
        return false;
    if (!_hostUUID.isEmpty() || !other._hostUUID.isEmpty())
        return _hostUUID == other._hostUUID;
    auto isMyHost = [this](const char* ip) { return isSameHost(ip); };
    return anyAddress(other._metadataIPs, isMyHost) || anyAddress(other._dataIPs, isMyHost);
}

bool VantleDaemonInfo::hasAddress(const char* text, bool bare) const {
    auto equal = [text, bare](const char* stored) {
        return std::strcmp(text, bare ? CoIoTcpDescriptor::skipIPv4InIPv6Prefix(stored) : stored) ==
               0;
    };
    return anyAddress(_metadataIPs, equal) || anyAddress(_dataIPs, equal);
}

// A storage ID in the ID settles it alone, even against a server that has none. Otherwise port 0
// and an empty database fit any server, and the host is looked up or stripped of its prefix, by
// its kind, before it is compared.
bool VantleDaemonInfo::isSameServer(const VantleServerId& id) const {
    if (!id.storageId.isEmpty())
        return id.storageId == _storageId;
    if (id.getPort() != 0 && id.getPort() != _nodePort)
        return false;
    if (id.getDB()[0] != '\0' && _database != id.getDB())
        return false;
    std::string host = id.getIPAddr();
    switch (CoIoTcpDescriptor::getAddrType(host.c_str())) {
        case 0:
            return false;
        case 2:
            host = CoIoTcpDescriptor::skipIPv4InIPv6Prefix(host.c_str());
            break;
        case 3: {
            std::string address;
            // When the lookup fails, host stays the name, which can still equal an entry: the
            // constructor puts the Hostname text into the list when no address came.
            if (CoIoTcpDescriptor::getIpAddrFromHostName(host.c_str(), address))
                host = address;
            break;
        }
        default:
            break;
    }
    if (hasAddress(host.c_str(), false))
        return true;
    // A loopback address fits a server on this machine even when its lists show only other
    // addresses. The ID's own text is tested here, not the looked-up one.
    return VantleOS::isLoopBackIP(id.getIPAddr()) && isLocal();
}

// A text that starts with a letter is looked up as a host name and kept as it is when that fails;
// other texts lose their IPv4-in-IPv6 prefix. Null becomes the empty text, which equals no entry,
// as anyAddress passes on only non-empty ones.
bool VantleDaemonInfo::isSameHost(const char* address) const {
    std::string host = address != nullptr ? address : "";
    if (std::isalpha(static_cast<unsigned char>(host.c_str()[0]))) {
        std::string numeric;
        if (CoIoTcpDescriptor::getIpAddrFromHostName(host.c_str(), numeric))
            host = numeric;
    } else {
        host = CoIoTcpDescriptor::skipIPv4InIPv6Prefix(host.c_str());
    }
    if (hasAddress(host.c_str(), true))
        return true;
    // For a server on this machine, any address of the machine counts, listed or not.
    return VantleOS::isLocalIP(host.c_str()) && isLocal();
}

// Walks both lists side by side up to the first index where both are empty: with one metadata and
// three data addresses it stops at index 3. Looking at this side is enough there, as the entries
// were just found equal. Unlike in operator==, entries behind that point do not count.
bool VantleDaemonInfo::isSamePlace(const VantleDaemonInfo& other) const {
    for (unsigned i = 0; i < kMaxIPs; ++i) {
        if (_metadataIPs[i] != other._metadataIPs[i] || _dataIPs[i] != other._dataIPs[i])
            return false;
        if (_metadataIPs[i].isEmpty() && _dataIPs[i].isEmpty())
            break;
    }
    return _nodePort == other._nodePort && _framePort == other._framePort &&
           _database == other._database && _hostUUID == other._hostUUID;
}

bool VantleDaemonInfo::listsAddress(const char* address) const {
    return address != nullptr && address[0] != '\0' &&
           hasAddress(CoIoTcpDescriptor::skipIPv4InIPv6Prefix(address), true);
}

// Tries the other side's addresses, then its host name, against this one and not the reverse, so
// swapping the two can change the answer. A text that starts with a letter costs a name lookup.
bool VantleDaemonInfo::isSameHost(const VantleDaemonInfo& other) const {
    auto isMyHost = [this](const char* ip) { return isSameHost(ip); };
    if (anyAddress(other._metadataIPs, isMyHost) || anyAddress(other._dataIPs, isMyHost))
        return true;
    return isSameHost(other._hostName.c_str());
}

// The name becomes part of a file name, and refusing '/' keeps it to one path component. A name of
// 64 characters passes, one of 65 does not; the empty name passes.
bool VantleDaemonInfo::isSafeSocketDatabase(const char* database) {
    const std::size_t length = std::strlen(database);
    if (length > kMaxSocketDatabaseLength || std::strstr(database, "..") != nullptr)
        return false;
    for (const char* c = database; *c != '\0'; ++c) {
        if (!std::isalnum(static_cast<unsigned char>(*c)) && *c != '_' && *c != '-' && *c != '.')
            return false;
    }
    return true;
}

void VantleDaemonInfo::makeSocketDirectory(const char* path) {
    const CoFilePath dir(path);
    // The permissions given here have no sticky bit; fchmod below sets the final mode, also on a
    // directory that was there before.
    dir.createDir(CoFilePath::Permissions(7, 7, 7), CoFilePath::IGNORE_EXISTING);
    // /var/tmp is open to all: a link planted there must not get its target opened up.
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // From here on the descriptor is used, not the path, so the mode goes to the directory that
    // was opened even if the path is swapped meanwhile.
    if (fd < 0)
        CO_THROW(Vantle::StringUtil::errnoText(errno).c_str(), "open %s", path);
    Vantle::ScopeGuard closeDir([fd] { ::close(fd); });
    // Sticky: open to every user, but one user's sockets cannot be removed or replaced by
    // another.
    if (::fchmod(fd, S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO) != 0)
        CO_THROW(Vantle::StringUtil::errnoText(errno).c_str(), "chmod %s", path);
}

// The database is checked before the directory is touched, so a refused name leaves nothing
// behind. Database bank with frame port 7000 gives msgq.vl.bank.7000 in the korb directory; the
// socket itself is not made here.
VantleStr VantleDaemonInfo::getFrameMsgQ() const {
    if (!isSafeSocketDatabase(_database.c_str())) {
        const std::string message = "Database name '" + std::string(_database.c_str()) +
                                    "' cannot name a local frame socket (letters, digits, '_', "
                                    "'-' and '.' only, no '..', at most " +
                                    std::to_string(kMaxSocketDatabaseLength) + " characters).";
        CO_THROW(message.c_str());
    }
    std::string name = "msgq.vl.";
    name += _database.c_str();
    name += '.';
    name += std::to_string(_framePort);
    return VantleStr(CoFilePath(socketDirectory().c_str(), name.c_str()).c_str());
}

#include "Vantle/VantleServerId.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "StringUtil.h"
#include "zkAssert.h"

namespace {

// A text without its zone ("fe80::1%eth0") that reads as an IPv6 address.
bool isIPv6Address(const char* text) {
    std::string address(text);
    const std::size_t zone = address.find('%');
    if (zone != std::string::npos)
        address.resize(zone);
    in6_addr parsed;
    return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

}  // namespace

VantleServerId::VantleServerId(const char* id) {
    if (id != nullptr && id[0] != '\0')
        setId(id);
}

VantleServerId::VantleServerId(const char* database, const char* host, int port)
    : _host(host), _database(database), _port(port) {
    if (port == 0 && _database.isEmpty())
        _idText = _host;
}

VantleServerId::VantleServerId(int port, const char* host) : _host(host), _port(port) {
    if (port == 0)
        _idText = _host;
}

void VantleServerId::setId(const char* id) {
    _idText = id;
    const char* text = _idText.c_str();
    const std::size_t length = _idText.length();

    // "[address]" or "[address]:rest": the brackets hold an IPv6 address with its colons.
    const char* close = text[0] == '[' ? std::strchr(text, ']') : nullptr;
    const char* rest = close != nullptr ? close + 1 : nullptr;
    const char* colon = nullptr;
    if (rest != nullptr && (rest[0] == '\0' || rest[0] == separator)) {
        _host = VantleStr(text + 1, static_cast<unsigned>(close - text - 1));
        colon = rest[0] == separator ? rest : nullptr;
    } else if (std::strchr(text, separator) != std::strrchr(text, separator) &&
               isIPv6Address(text)) {
        _host = _idText;
    } else {
        colon = std::strrchr(text, separator);
        _host = colon != nullptr ? VantleStr(text, static_cast<unsigned>(colon - text)) : _idText;
    }

    if (colon == nullptr) {
        _database = kDefaultDatabase;
        _port = 0;
        _idText = hostForText();
        _idText += separator;
        _idText += kDefaultDatabase;
        return;
    }
    const std::size_t valueStart = static_cast<std::size_t>(colon - text) + 1;
    _database = VantleStr(text + valueStart, static_cast<unsigned>(length - valueStart));
    // As atoi reads it, but a number beyond int stays beyond any port instead of being
    // cut to another server's.
    _port = Vantle::StringUtil::textToInt(_database.c_str());
    if (_port != 0)
        _database = VantleStr();
}

VantleStr VantleServerId::hostForText() const {
    if (std::strchr(_host.c_str(), separator) == nullptr)
        return _host;
    VantleStr bracketed("[");
    bracketed += _host;
    bracketed += ']';
    return bracketed;
}

const char* VantleServerId::getId() const {
    if (!_idText.isEmpty())
        return _idText.c_str();
    char buff[1024];
    const VantleStr host = hostForText();
    int len = _database.isEmpty()
                  ? std::snprintf(buff, sizeof(buff), "%s%c%d", host.c_str(), separator, _port)
                  : std::snprintf(buff, sizeof(buff), "%s%c%s", host.c_str(), separator,
                                  _database.c_str());
    // clang-format off
    ZK_TSY_ASSERT(len < static_cast< int > ( sizeof( buff ) ));
    // clang-format on
    (void)len;
    _idText = buff;
    return _idText.c_str();
}

void VantleServerId::setIPAddr(const char* host) {
    _host = host;
    _idText.clear();
}

void VantleServerId::setDB(const char* database) {
    _database = database;
    _idText.clear();
}

void VantleServerId::setPort(int port) {
    _port = port;
    _idText.clear();
}

bool VantleServerId::isValid() const {
    return _port != 0 || !_idText.isEmpty() || !_host.isEmpty() || !_database.isEmpty() ||
           !storageId.isEmpty();
}

bool VantleServerId::operator==(const VantleServerId& other) const {
    return _port == other._port && _host == other._host && storageId == other.storageId &&
           _database == other._database;
}

#include "Vantle/VantleServerId.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CoIoTcpDescriptor.h"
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

// Where the host and the value (a database or a port) of a text form lie: "[address]" and
// "[address]:rest" hold an IPv6 address in brackets, a bare IPv6 address is a host alone,
// and any other text is split at its last colon. `value` is null without a separator.
struct TextParts {
    const char* host = nullptr;
    std::size_t hostLength = 0;
    const char* value = nullptr;
};

TextParts splitText(const char* text) {
    constexpr char separator = VantleServerId::separator;
    TextParts parts;
    const char* close = text[0] == '[' ? std::strchr(text, ']') : nullptr;
    const char* rest = close != nullptr ? close + 1 : nullptr;
    if (rest != nullptr && (rest[0] == '\0' || rest[0] == separator)) {
        parts.host = text + 1;
        parts.hostLength = static_cast<std::size_t>(close - text - 1);
        parts.value = rest[0] == separator ? rest + 1 : nullptr;
    } else if (std::strchr(text, separator) != std::strrchr(text, separator) &&
               isIPv6Address(text)) {
        parts.host = text;
        parts.hostLength = std::strlen(text);
    } else {
        const char* colon = std::strrchr(text, separator);
        parts.host = text;
        parts.hostLength =
            colon != nullptr ? static_cast<std::size_t>(colon - text) : std::strlen(text);
        parts.value = colon != nullptr ? colon + 1 : nullptr;
    }
    return parts;
}

// A value that the parse reads as a number: what atoi takes for one (blanks, a sign, a
// digit first), so that the user meant a port rather than a database.
bool readsAsNumber(const char* value) {
    const unsigned char first = static_cast<unsigned char>(value[0]);
    return std::isdigit(first) || std::isspace(first) || first == '+' || first == '-';
}

// A port as the user should write one: decimal digits only, from 1 to 65535.
bool isPortText(const char* value) {
    std::size_t digits = std::strspn(value, "0123456789");
    if (digits == 0 || value[digits] != '\0' || digits > 10)
        return false;
    const unsigned long port = std::strtoul(value, nullptr, 10);
    return port >= 1 && port <= 65535;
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
    const TextParts parts = splitText(_idText.c_str());
    _host = VantleStr(parts.host, static_cast<unsigned>(parts.hostLength));
    if (parts.value == nullptr) {
        _database = kDefaultDatabase;
        _port = 0;
        _idText = hostForText();
        _idText += separator;
        _idText += kDefaultDatabase;
        return;
    }
    _database = VantleStr(parts.value);
    // As atoi reads it, but a number beyond int stays beyond any port instead of being
    // cut to another server's.
    _port = Vantle::StringUtil::textToInt(_database.c_str());
    if (_port != 0)
        _database = VantleStr();
}

VantleStr VantleServerId::textError(const char* text) {
    if (text == nullptr || text[0] == '\0')
        return VantleStr("no host is given");
    const TextParts parts = splitText(text);
    if (parts.hostLength == 0)
        return VantleStr("no host is given before the ':'");
    if (parts.value != nullptr && readsAsNumber(parts.value) && !isPortText(parts.value))
        return VantleStr(Vantle::CoIoTcpDescriptor::invalidPortText(parts.value).c_str());
    return VantleStr();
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

#include "rcCommand.h"

#include <charconv>
#include <cstring>
#include <string_view>

namespace Vantle {

namespace {

constexpr std::size_t kFieldCapacity = 256;

void clearField(CoStringBuilder& field) {
    if (field.capacity() > kFieldCapacity)
        field.clearAndShrink(kFieldCapacity);
    else
        field.clear();
}

std::string_view viewOf(const CoStringBuilder& text) {
    return std::string_view(text.data(), text.length());
}

// Whether a value byte is written escaped: the line feed, the tab and the backslash.
struct EscapedBytes {
    bool escaped[256] = {};
    constexpr EscapedBytes() {
        escaped[static_cast<unsigned char>('\n')] = true;
        escaped[static_cast<unsigned char>('\t')] = true;
        escaped[static_cast<unsigned char>('\\')] = true;
    }
};
constexpr EscapedBytes kEscaped;

void appendRequest(std::string& out, std::string_view type, std::string_view objectId,
                   std::string_view method, const char* value, std::size_t valueLength) {
    // The line grows once to its length as it is when nothing needs escaping (a line kept
    // from call to call has the room already), and by a byte for each escape; the fields
    // and the runs of the value between escapes are copied in place.
    const std::size_t start = out.size();
    out.resize(start + type.size() + objectId.size() + method.size() + valueLength + 4);
    char* at = &out[start];
    const auto put = [&at](const char* bytes, std::size_t count) {
        std::memcpy(at, bytes, count);
        at += count;
    };
    put(type.data(), type.size());
    *at++ = ' ';
    put(objectId.data(), objectId.size());
    *at++ = ' ';
    put(method.data(), method.size());
    *at++ = ' ';
    const char* p = value;
    const char* const end = value + valueLength;
    while (p < end) {
        const char* const run = p;
        while (p < end && !kEscaped.escaped[static_cast<unsigned char>(*p)])
            ++p;
        put(run, static_cast<std::size_t>(p - run));
        if (p == end)
            break;
        const std::size_t offset = static_cast<std::size_t>(at - out.data());
        out.resize(out.size() + 1);
        at = &out[offset];
        *at++ = '\\';
        *at++ = *p == '\n' ? 'n' : *p == '\t' ? 't' : '\\';
        ++p;
    }
    *at = '\n';
}

}  // namespace

rcCommand::rcCommand()
    : _type(kFieldCapacity), _objectId(kFieldCapacity), _method(kFieldCapacity), _state(0) {}

void rcCommand::reset() {
    clearField(_type);
    clearField(_objectId);
    clearField(_method);
    _value.clear();
    _state = 0;
    _limit.reset();
}

const char* rcCommand::typeToStr(Type type) {
    switch (type) {
        case SYNC:
            return "sync";
        case ASYNC:
            return "async";
    }
    return "unknown";
}

rcCommand::Type rcCommand::type() const {
    return _type.length() == 4 && std::memcmp(_type.data(), "sync", 4) == 0 ? SYNC : ASYNC;
}

std::string rcCommand::escapedCommand() const {
    std::string line;
    appendRequest(line, viewOf(_type), viewOf(_objectId), viewOf(_method), _value.text().data(),
                  _value.text().length());
    return line;
}

void rcCommand::appendLine(std::string& out, Type type, int objectId, const char* method,
                           const char* value) {
    // The decimal text of "%d", without the formatting machinery of every call.
    char id[16];
    const std::to_chars_result idEnd = std::to_chars(id, id + sizeof id, objectId);
    appendRequest(out, typeToStr(type),
                  std::string_view(id, static_cast<std::size_t>(idEnd.ptr - id)),
                  method != nullptr ? method : "", value != nullptr ? value : "",
                  value != nullptr ? std::strlen(value) : 0);
}

}  // namespace Vantle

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

void appendRequest(std::string& out, std::string_view type, std::string_view objectId,
                   std::string_view method, const char* value, std::size_t valueLength) {
    // The line's length first, so that it grows once and the fields are copied in place.
    std::size_t escapes = 0;
    for (std::size_t i = 0; i < valueLength; ++i)
        escapes += value[i] == '\n' || value[i] == '\t' || value[i] == '\\' ? 1 : 0;
    const std::size_t start = out.size();
    out.resize(start + type.size() + objectId.size() + method.size() + valueLength + escapes + 4);
    char* at = out.data() + start;
    auto put = [&at](std::string_view field) {
        std::memcpy(at, field.data(), field.size());
        at += field.size();
    };
    put(type);
    *at++ = ' ';
    put(objectId);
    *at++ = ' ';
    put(method);
    *at++ = ' ';
    for (std::size_t i = 0; i < valueLength; ++i) {
        const char c = value[i];
        if (c == '\n' || c == '\t' || c == '\\') {
            *at++ = '\\';
            *at++ = c == '\n' ? 'n' : c == '\t' ? 't' : '\\';
        } else {
            *at++ = c;
        }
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

/*
 * Keeps an object's last error text and passes it on as an error message unless the logger is
 * silent. The posting methods first store the text through keepString, which returns a message
 * only when there is something to route, and then give the result to routeString. All state sits
 * in a record created by the first operation that has to store something; until then the logger
 * reads as not silent and without an error.
 */
#include "CoLastErrLogger.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "CoMsg.h"
#include "zkAssert.h"

namespace Vantle {

struct CoLastErrLogger::Record {
    std::string module;
    std::string lastError;
    bool silent = false;
    int number = 0;
};

CoLastErrLogger::CoLastErrLogger(bool silent) {
    if (silent)
        record().silent = true;
}

CoLastErrLogger::CoLastErrLogger(const CoLastErrLogger& other)
    : _imp(other._imp ? std::make_unique<Record>(*other._imp) : nullptr) {}

CoLastErrLogger::CoLastErrLogger(CoLastErrLogger&& other) noexcept = default;

CoLastErrLogger::~CoLastErrLogger() = default;

CoLastErrLogger& CoLastErrLogger::operator=(const CoLastErrLogger& other) {
    // Records are never shared between loggers, so the pointers are equal only for self-assignment
    // or when neither side has a record. Beyond this test, a source without a record means that
    // this logger has one, which the else branch relies on.
    if (_imp == other._imp)
        return *this;
    if (other._imp) {
        record() = *other._imp;
    } else {
        _imp->silent = false;
        _imp->lastError.clear();
    }
    return *this;
}

CoLastErrLogger& CoLastErrLogger::operator=(CoLastErrLogger&& other) noexcept = default;

// Creates the record on demand even from const methods, which is why the pointer is mutable.
CoLastErrLogger::Record& CoLastErrLogger::record() const {
    if (!_imp)
        _imp = std::make_unique<Record>();
    return *_imp;
}

bool CoLastErrLogger::hasError() const {
    return _imp && !_imp->lastError.empty();
}

const char* CoLastErrLogger::lastError() const {
    return _imp ? _imp->lastError.c_str() : "";
}

void CoLastErrLogger::clearLastError() const {
    if (_imp)
        _imp->lastError.clear();
}

void CoLastErrLogger::setSilentMode(bool silent) const {
    // Turning silence off without a record needs no allocation, since a missing record already
    // reads as not silent.
    if (silent || _imp)
        record().silent = silent;
}

bool CoLastErrLogger::getSilentMode() const {
    return _imp && _imp->silent;
}

void CoLastErrLogger::setModule(const char* module, int number) const {
    ZK_ASSERT(module != nullptr);
    Record& r = record();
    r.module = module;
    r.number = number;
}

void CoLastErrLogger::postError(const char* fmt, ...) const {
    ZK_HARD_ASSERT(fmt);
    va_list args;
    va_start(args, fmt);
    std::optional<CoMsg::Msg> message = keepFormatted(fmt, args);
    va_end(args);
    routeString(message);
}

std::optional<CoMsg::Msg> CoLastErrLogger::keepError(const char* fmt, ...) const {
    ZK_HARD_ASSERT(fmt);
    va_list args;
    va_start(args, fmt);
    std::optional<CoMsg::Msg> message = keepFormatted(fmt, args);
    va_end(args);
    return message;
}

std::optional<CoMsg::Msg> CoLastErrLogger::keepFormatted(const char* fmt, va_list args) const {
    char text[CoMsg::kMaxTextLength + 1];
    // Leaves an empty string to store should vsnprintf fail before it writes anything.
    text[0] = '\0';
    std::vsnprintf(text, sizeof text, fmt, args);
    return keepString(text);
}

void CoLastErrLogger::postString(const char* text) const {
    routeString(keepString(text));
}

std::optional<CoMsg::Msg> CoLastErrLogger::keepString(const char* text) const {
    Record& r = record();
    CoMsg::Msg msg(text, r.module.c_str(), r.number, CoMsg::ERROR_LEVEL, nullptr);
    // The stored text is read back from the message, which has turned a null text into an empty
    // one. This happens before the silent test, so a silent logger still remembers its error.
    r.lastError = msg.text();
    if (r.silent)
        return std::nullopt;
    return msg;
}

void CoLastErrLogger::routeString(const std::optional<CoMsg::Msg>& message) {
    if (message.has_value())
        CoMsg::route(*message);
}

void CoLastErrLogger::assignError(const CoLastErrLogger& other) const {
    if (this == &other)
        return;
    if (other._imp) {
        Record& r = record();
        r.module = other._imp->module;
        r.number = other._imp->number;
        r.lastError = other._imp->lastError;
    } else {
        clearLastError();
    }
}

}  // namespace Vantle

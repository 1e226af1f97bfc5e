// Posting a printf-style message with the source position of the call site:
//
//   CO_MSG_WARN("cannot open %s: %s", path, strerror(errno));
//   CoMsgBuilder<true>(__FILE__, __LINE__, &CoMsg::postNotice)("net", "up %d", n);
//
// A builder is made on the spot, called once and dropped; any thread may do so.
#pragma once

#include <cstdarg>

#include "CoMsg.h"

namespace Vantle {

class CoMsgBuilderBase {
public:
    CoMsgBuilderBase(const char* file, int line, CoMsg::PostFunction post)
        : _file(file), _line(line), _post(post) {}
    virtual ~CoMsgBuilderBase();

    void post(const char* family, const char* format, va_list args) const
        __attribute__((format(printf, 3, 0)));

private:
    const char* _file;
    int _line;
    CoMsg::PostFunction _post;
};

// CoMsgBuilder<false> posts with the family "-", CoMsgBuilder<true> with the family given
// first.
template <bool WithFamily>
class CoMsgBuilder;

template <>
class CoMsgBuilder<false> : public CoMsgBuilderBase {
public:
    using CoMsgBuilderBase::CoMsgBuilderBase;
    void operator()(const char* format, ...) const __attribute__((format(printf, 2, 3)));
};

template <>
class CoMsgBuilder<true> : public CoMsgBuilderBase {
public:
    using CoMsgBuilderBase::CoMsgBuilderBase;
    void operator()(const char* family, const char* format, ...) const
        __attribute__((format(printf, 3, 4)));
};

}  // namespace Vantle

#define CO_MSG_POST_(poster, ...) \
    ::Vantle::CoMsgBuilder<false>(__FILE__, __LINE__, &::Vantle::CoMsg::poster)(__VA_ARGS__)

#define CO_MSG_USER(...) CO_MSG_POST_(postUser, __VA_ARGS__)
#define CO_MSG_ERROR(...) CO_MSG_POST_(postError, __VA_ARGS__)
#define CO_MSG_WARN(...) CO_MSG_POST_(postWarning, __VA_ARGS__)
#define CO_MSG_NOTICE(...) CO_MSG_POST_(postNotice, __VA_ARGS__)
#define CO_MSG_DEBUG(...) CO_MSG_POST_(postDebug, __VA_ARGS__)
#define CO_MSG_CONSOLE(...) CO_MSG_POST_(postConsole, __VA_ARGS__)
#define CO_MSG_SHELL(...) CO_MSG_POST_(postShell, __VA_ARGS__)

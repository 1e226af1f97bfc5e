// The last error of an object that reports its failures as text. A posted error is kept
// and, unless the logger is silent, handed at once to the message router as an error
// message, whatever the filter level. The record is allocated on first need.
//
// Threads: no lock; the owner serialises the operations (under its own mutex or from one
// thread). The text lastError returns stays valid until the next change of the logger.
#pragma once

#include <cstdarg>
#include <memory>
#include <optional>

#include "CoMsg.h"

namespace Vantle {

class CoLastErrLogger {
public:
    // A silent logger gets its record at once.
    explicit CoLastErrLogger(bool silent = false);
    CoLastErrLogger(const CoLastErrLogger& other);
    CoLastErrLogger(CoLastErrLogger&& other) noexcept;
    virtual ~CoLastErrLogger();
    // Takes module, last error, silent flag and number of a source with a record; a
    // source without one clears this one's silent flag and last error.
    CoLastErrLogger& operator=(const CoLastErrLogger& other);
    CoLastErrLogger& operator=(CoLastErrLogger&& other) noexcept;

    bool hasError() const;
    // "" when there is none.
    const char* lastError() const;
    void clearLastError() const;

    void setSilentMode(bool silent) const;
    bool getSilentMode() const;

    // The module becomes the file and the number the line of the messages posted.
    void setModule(const char* module, int number) const;

    // Formats (cut to 2047 characters) and posts.
    void postError(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void postString(const char* text) const;
    // postString in two steps, for an owner that serialises the logger with a lock which
    // the router may need (a program's log callback may call the owner again): keepString
    // stores the text under that lock and returns the message to route, none for a
    // silent logger; routeString, called once the lock is released, routes it.
    std::optional<CoMsg::Msg> keepString(const char* text) const;
    // keepString of the formatted text (cut to 2047 characters).
    std::optional<CoMsg::Msg> keepError(const char* format, ...) const
        __attribute__((format(printf, 2, 3)));
    static void routeString(const std::optional<CoMsg::Msg>& message);

    // Takes module, number and last error of another logger (keeping this one's silent
    // flag); another without a record empties this one's last error.
    void assignError(const CoLastErrLogger& other) const;

private:
    struct Record;
    Record& record() const;
    std::optional<CoMsg::Msg> keepFormatted(const char* format, va_list args) const;

    mutable std::unique_ptr<Record> _imp;
};

}  // namespace Vantle

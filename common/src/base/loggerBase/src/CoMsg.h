// The leveled message router of the whole system: filters messages by level, stamps
// them with source position, thread number and time, and hands them to one process-wide
// router (by default standard output, errors to standard error).
//
// Threads: any thread may post at any time. setRouter, setFilterLevel,
// setDefaultFilterLevel, enableFamily and setCurrentPIDCallback are meant for start-up
// and shutdown, while no other thread posts. Routers must accept calls from several
// threads at once. A Hold belongs to the thread that made it.
//
// Post with the macros of CoMsgBuilder.h: CO_MSG_WARN("cannot open %s", path);
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>

namespace Vantle {

class CoMsg {
public:
    enum Level : int {
        USER_LEVEL = 0,
        ERROR_LEVEL = 1,
        WARNING_LEVEL = 2,
        NOTICE_LEVEL = 3,
        DEBUGGING_LEVEL = 4,
    };

    static constexpr const char* USER_LEVEL_STRING = "user";
    static constexpr const char* ERROR_LEVEL_STRING = "error";
    static constexpr const char* WARNING_LEVEL_STRING = "warn";
    static constexpr const char* NOTICE_LEVEL_STRING = "notice";
    static constexpr const char* DEBUGGING_LEVEL_STRING = "debug";
    static constexpr const char* UNKNOWN_LEVEL_STRING = "unknown";

    // Longest text of a message; longer texts are cut.
    static constexpr int kMaxTextLength = 2047;

    using CurrentPIDCallbackFcn = int (*)();
    using PostFunction = void (*)(const char* file, int line, const char* family,
                                  const char* format, va_list args);

    // One message. Copyable.
    class Msg {
    public:
        // A null text or family becomes the empty text; the file is reduced to its base
        // name. Thread number and time are taken now.
        Msg(const char* text, const char* file, int line, Level level, const char* family);

        const std::string& text() const { return _text; }
        const std::string& file() const { return _file; }
        const std::string& family() const { return _family; }
        int pid() const { return _pid; }
        // 0 or less: the message has no source position.
        int line() const { return _line; }
        int level() const { return _level; }
        time_t seconds() const { return _seconds; }
        long nanoseconds() const { return _nanoseconds; }

        // The verbose line: "[level] pid file:line date:time.ms text\n" (with "[family] "
        // after the level when the family flag is set), cut to size - 1 characters.
        char* format(char* buffer, int size) const;

    private:
        std::string _text;
        std::string _file;
        std::string _family;
        int _pid;
        int _line;
        int _level;
        time_t _seconds;
        long _nanoseconds;
    };

    // Where messages go. The default router writes errors to standard error and the
    // others to standard output; subclasses override post (and logPath when they write
    // a file).
    class Router {
    public:
        virtual ~Router();
        virtual void post(const Msg& msg) const;
        // The default writing step: the verbose line when the verbose flag is on and the
        // message has a source position, else the text without trailing white space.
        void post(const Msg& msg, FILE* stream) const;
        // The log file the router writes, or null.
        virtual const char* logPath() const;
    };

    // Holds back the messages its thread posts while it lives, and routes them, in order,
    // once the thread's last Hold goes. The router may run a program's log callback,
    // which may call the library again on this thread (or wait for a thread that does):
    // a component makes a Hold before it takes a lock that such a call may need, so that
    // nothing is told while the lock is held. What was filtered out when posted stays
    // out. At most kMaxHeld messages wait; those beyond are counted, and the count is told
    // with them.
    class Hold {
    public:
        Hold() noexcept;
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
    };
    static constexpr std::size_t kMaxHeld = 1024;

    // Hands a message to the router at once, or, while a Hold of the thread lives, once
    // the thread's last Hold goes.
    static void route(const Msg& msg);

    // Special values of setRouter.
    static const Router* keepRouter() { return reinterpret_cast<const Router*>(1); }
    static const Router* useDefaultRouter() { return reinterpret_cast<const Router*>(2); }

    static void postUser(const char* file, int line, const char* family, const char* fmt,
                         va_list args) __attribute__((format(printf, 4, 0)));
    static void postError(const char* file, int line, const char* family, const char* fmt,
                          va_list args) __attribute__((format(printf, 4, 0)));
    static void postWarning(const char* file, int line, const char* family, const char* fmt,
                            va_list args) __attribute__((format(printf, 4, 0)));
    static void postNotice(const char* file, int line, const char* family, const char* fmt,
                           va_list args) __attribute__((format(printf, 4, 0)));
    static void postDebug(const char* file, int line, const char* family, const char* fmt,
                          va_list args) __attribute__((format(printf, 4, 0)));
    // Straight to standard output: no filter, no router.
    static void postConsole(const char* file, int line, const char* family, const char* fmt,
                            va_list args) __attribute__((format(printf, 4, 0)));
    static void postShell(const char* file, int line, const char* family, const char* fmt,
                          va_list args) __attribute__((format(printf, 4, 0)));

    // A message passes when its level is at most the filter level. The first use reads
    // ZK_MSG_LEVEL: unset or empty gives notice, an unknown name -1 (nothing passes).
    static Level filterLevel();
    static void setFilterLevel(Level level);
    // Takes effect only while ZK_MSG_LEVEL holds its default: the user's choice stands.
    static void setDefaultFilterLevel(Level level);

    // The installed router, else the default router.
    static Router* router();
    // Null or useDefaultRouter(): the default router; keepRouter(): no change; else the
    // given router, which the caller keeps alive while it is installed.
    static void setRouter(const Router* router);
    // Created on first need, never freed.
    static Router* defaultRouter();

    // ZK_MSG_VERBOSE.
    static bool verboseFlag();
    static void setVerboseFlag(bool verbose);

    static void enableFamily(bool enable);
    static bool isFamilyEnabled();

    // -1 for null or an unknown name.
    static Level stringToLevel(const char* name);
    // "unknown" outside 0..4.
    static const char* levelToString(Level level);

    // A non-null callback replaces the present one; returns the value of the callback.
    static int setCurrentPIDCallback(CurrentPIDCallbackFcn callback);
    static int callCurrentPIDCallback();
};

}  // namespace Vantle

#include "CoMsgBuilder.h"

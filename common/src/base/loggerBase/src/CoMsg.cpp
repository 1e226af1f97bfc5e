/*
 * Turns printf-style posts into messages, drops those whose level is above the filter and gives
 * the rest to the installed router, which by default writes to stdout or stderr. A levelled post
 * goes through postAt, which filters and formats, and then route, which calls the router or, while
 * the thread has a Hold open, queues the message until the outermost Hold ends. Console and shell
 * posts skip filter, queue and router and print directly. Filter level, router, family switch and
 * number callback are process-wide atomics; the Hold state belongs to each thread.
 */
#include "CoMsg.h"

#include <sys/time.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include "envVar.h"
#include "zkAssert.h"

namespace Vantle {

namespace {

constexpr int kTextBufferSize = CoMsg::kMaxTextLength + 1;
constexpr int kVerboseBufferSize = 2176;
constexpr int kTimeBufferSize = 64;

// Declared ahead because the setting below takes its address as the change callback.
void msgLevelChanged(void*);

EnvVar<std::string> s_msgLevel("ZK_MSG_LEVEL", "", false, &msgLevelChanged);
EnvVar<bool> s_msgVerbose("ZK_MSG_VERBOSE", false);

// Function-local, so that a post from any other file's static initialiser finds them
// registered.
void registerSettings() {
    static RegEnvVar<std::string> s_msgLevelReg(__FILE__, s_msgLevel);
    static RegEnvVar<bool> s_msgVerboseReg(__FILE__, s_msgVerbose);
}

std::atomic<int> g_filterLevel{CoMsg::NOTICE_LEVEL};
std::once_flag g_filterOnce;
std::atomic<const CoMsg::Router*> g_installedRouter{nullptr};
std::atomic<bool> g_familyEnabled{false};

int noThreadNumber() {
    return 0;
}
// Never null: it starts with a function that returns 0, and setCurrentPIDCallback ignores a null
// argument.
std::atomic<CoMsg::CurrentPIDCallbackFcn> g_pidCallback{&noThreadNumber};

void computeFilterLevel() {
    registerSettings();
    std::string name = s_msgLevel.getValue();
    // The default (unset or empty) is notice; an unknown name gives -1.
    g_filterLevel.store(name.empty() ? CoMsg::NOTICE_LEVEL : CoMsg::stringToLevel(name.c_str()),
                        std::memory_order_relaxed);
}

void ensureFilterLevel() {
    std::call_once(g_filterOnce, computeFilterLevel);
}

// Calls computeFilterLevel directly, since call_once would not run it a second time. The new value
// replaces a level set by setFilterLevel.
void msgLevelChanged(void*) {
    computeFilterLevel();
}

int trimmedLength(const std::string& text) {
    size_t length = text.size();
    // The cast matters for bytes above 127, which may be negative as char and are then not valid
    // arguments for isspace. For example, "done \n" gives 4.
    while (length > 0 && std::isspace(static_cast<unsigned char>(text[length - 1])))
        --length;
    return static_cast<int>(length);
}

// Trailing slashes are ignored; a name of slashes only is "/".
std::string baseName(const char* file) {
    if (file == nullptr)
        return std::string();
    std::string_view name(file);
    // For "/usr/lib//" the last character that is no slash is at index 7, which leaves "/usr/lib";
    // the last slash in that is at 4, so the result is "lib".
    size_t last = name.find_last_not_of('/');
    if (last == std::string_view::npos)
        return name.empty() ? std::string() : std::string("/");
    name = name.substr(0, last + 1);
    size_t slash = name.rfind('/');
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// What the thread's Holds keep back. Plain pointers and counts: a thread_local without a
// destructor is still there for a message posted from a static destructor.
struct Held {
    std::vector<CoMsg::Msg> messages;
};
// Number of Holds open on this thread; messages are queued while it is above 0.
thread_local unsigned t_holds = 0;
// Allocated by the first message that has to wait, and taken over and freed by the outermost
// Hold's destructor.
thread_local Held* t_held = nullptr;
thread_local unsigned long t_heldDropped = 0;

void postAt(CoMsg::Level level, const char* file, int line, const char* family, const char* fmt,
            va_list args) __attribute__((format(printf, 5, 0)));

void postAt(CoMsg::Level level, const char* file, int line, const char* family, const char* fmt,
            va_list args) {
    // Tested before formatting, so a filtered post costs no more than this comparison.
    if (CoMsg::filterLevel() < level)
        return;
    ZK_ASSERT(fmt != 0);
    char text[kTextBufferSize];
    // Keeps the text a valid empty string if vsnprintf fails without writing.
    text[0] = '\0';
    std::vsnprintf(text, sizeof text, fmt, args);
    CoMsg::Msg msg(text, file, line, level, family);
    CoMsg::route(msg);
}

void printStraight(const char* family, const char* fmt, va_list args)
    __attribute__((format(printf, 2, 0)));

void printStraight(const char* family, const char* fmt, va_list args) {
    ZK_ASSERT(fmt != 0);
    // Holds the stream across the separate writes, so that output from other threads cannot land
    // between prefix, text and newline. The stdio calls inside take the same lock again, which is
    // allowed because it is recursive.
    flockfile(stdout);
    if (g_familyEnabled.load(std::memory_order_relaxed))
        std::fprintf(stdout, "%s ", family ? family : "");
    std::vfprintf(stdout, fmt, args);
    std::fputc('\n', stdout);
    // A shell post often comes right before an abort, which would lose a buffered line.
    std::fflush(stdout);
    funlockfile(stdout);
}

// Calls both getters for their side effects: they register the settings and compute the filter
// level during static initialisation instead of at the first post.
struct MsgSettingsInit {
    MsgSettingsInit() {
        CoMsg::filterLevel();
        CoMsg::verboseFlag();
    }
};

}  // namespace

// ---- Msg ----

CoMsg::Msg::Msg(const char* text, const char* file, int line, Level level, const char* family)
    : _text(text ? text : ""),
      _file(baseName(file)),
      _family(family ? family : ""),
      _pid(CoMsg::callCurrentPIDCallback()),
      _line(line),
      _level(level) {
    // The clock gives microseconds, stored here as nanoseconds: 250000 becomes 250000000, which
    // format divides back to 250 ms.
    timeval now{};
    gettimeofday(&now, nullptr);
    _seconds = now.tv_sec;
    _nanoseconds = static_cast<long>(now.tv_usec) * 1000L;
}

char* CoMsg::Msg::format(char* buffer, int size) const {
    if (buffer == nullptr || size <= 0)
        return buffer;
    // localtime_r fills this local copy, so threads that format at the same time share no buffer.
    tm local{};
    localtime_r(&_seconds, &local);
    char date[kTimeBufferSize];
    char time[kTimeBufferSize];
    if (std::strftime(date, sizeof date, "%D", &local) == 0)
        date[0] = '\0';
    if (std::strftime(time, sizeof time, "%T", &local) == 0)
        time[0] = '\0';
    const int ms = static_cast<int>(_nanoseconds / 1000000);
    const char* level = levelToString(static_cast<Level>(_level));
    const unsigned pid = static_cast<unsigned>(_pid);
    const size_t room = static_cast<size_t>(size);
    // Both layouts trim the text's trailing white space and add one newline. A result that does
    // not fit is cut to size - 1 characters and terminated, which can lose that newline.
    if (isFamilyEnabled()) {
        std::snprintf(buffer, room, "[%s] [%s] %u %s:%d %s:%s.%.3d %.*s\n", level, _family.c_str(),
                      pid, _file.c_str(), _line, date, time, ms, trimmedLength(_text),
                      _text.c_str());
    } else {
        std::snprintf(buffer, room, "[%s] %u %s:%d %s:%s.%.3d %.*s\n", level, pid, _file.c_str(),
                      _line, date, time, ms, trimmedLength(_text), _text.c_str());
    }
    return buffer;
}

// ---- Router ----

CoMsg::Router::~Router() = default;

void CoMsg::Router::post(const Msg& msg) const {
    post(msg, msg.level() == ERROR_LEVEL ? stderr : stdout);
}

void CoMsg::Router::post(const Msg& msg, FILE* stream) const {
    // A message without a positive line number has no source position to show and is printed as
    // plain text even in verbose mode.
    if (verboseFlag() && msg.line() > 0) {
        char line[kVerboseBufferSize];
        msg.format(line, kVerboseBufferSize - 1);
        size_t length = std::strlen(line);
        // The line and a newline added to it are two writes, so the stream stays locked over both;
        // the plain branch needs no lock of its own because it makes a single call.
        flockfile(stream);
        std::fputs(line, stream);
        // A cut line still ends its message.
        if (length == 0 || line[length - 1] != '\n')
            std::fputc('\n', stream);
        funlockfile(stream);
    } else {
        std::fprintf(stream, "%.*s\n", trimmedLength(msg.text()), msg.text().c_str());
    }
}

const char* CoMsg::Router::logPath() const {
    return nullptr;
}

// ---- Hold ----

CoMsg::Hold::Hold() noexcept {
    // Holds may nest; each adds a level, and only the destructor that brings the count back to 0
    // routes anything.
    ++t_holds;
}

CoMsg::Hold::~Hold() {
    if (--t_holds != 0)
        return;
    // Taken before routing: what the router's own calls hold back is theirs to route.
    const std::unique_ptr<Held> held(t_held);
    t_held = nullptr;
    const unsigned long dropped = t_heldDropped;
    t_heldDropped = 0;
    try {
        if (held != nullptr) {
            // The router is looked up for each message, so one installed while an earlier message
            // is handled receives the rest.
            for (const Msg& msg : held->messages)
                router()->post(msg);
        }
        // This notice does not come through postAt, so it has to ask the filter itself.
        if (dropped != 0 && filterLevel() >= WARNING_LEVEL) {
            char text[kTextBufferSize];
            std::snprintf(text, sizeof text,
                          "%lu messages were dropped: more came than could wait while a lock "
                          "was held",
                          dropped);
            router()->post(Msg(text, __FILE__, __LINE__, WARNING_LEVEL, nullptr));
        }
    } catch (...) {
        // A router that throws loses the rest: nothing may leave a destructor.
    }
}

// Applies no filter: postAt has done so already, and a caller that comes here directly gets its
// message through at any level.
void CoMsg::route(const Msg& msg) {
    if (t_holds == 0) {
        router()->post(msg);
        return;
    }
    try {
        if (t_held == nullptr)
            t_held = new Held;
        // Once the queue is full the earliest messages stay and later ones are only counted, for
        // the notice that the outermost Hold posts.
        if (t_held->messages.size() < kMaxHeld) {
            t_held->messages.push_back(msg);
            return;
        }
    } catch (const std::bad_alloc&) {
        // Counted as dropped: routed now, it might be told under the lock.
    }
    ++t_heldDropped;
}

// ---- CoMsg ----

void CoMsg::postUser(const char* file, int line, const char* family, const char* fmt,
                     va_list args) {
    postAt(USER_LEVEL, file, line, family, fmt, args);
}

void CoMsg::postError(const char* file, int line, const char* family, const char* fmt,
                      va_list args) {
    postAt(ERROR_LEVEL, file, line, family, fmt, args);
}

void CoMsg::postWarning(const char* file, int line, const char* family, const char* fmt,
                        va_list args) {
    postAt(WARNING_LEVEL, file, line, family, fmt, args);
}

void CoMsg::postNotice(const char* file, int line, const char* family, const char* fmt,
                       va_list args) {
    postAt(NOTICE_LEVEL, file, line, family, fmt, args);
}

void CoMsg::postDebug(const char* file, int line, const char* family, const char* fmt,
                      va_list args) {
    postAt(DEBUGGING_LEVEL, file, line, family, fmt, args);
}

// The source position is not printed, and since no Msg is built, an open Hold does not delay the
// line.
void CoMsg::postConsole(const char*, int, const char* family, const char* fmt, va_list args) {
    printStraight(family, fmt, args);
}

void CoMsg::postShell(const char*, int, const char* family, const char* fmt, va_list args) {
    printStraight(family, fmt, args);
}

CoMsg::Level CoMsg::filterLevel() {
    ensureFilterLevel();
    // Relaxed order is enough because the level stands alone and no other data is published with
    // it.
    return static_cast<Level>(g_filterLevel.load(std::memory_order_relaxed));
}

void CoMsg::setFilterLevel(Level level) {
    // The setting has to be evaluated first; otherwise the first later call of filterLevel would
    // compute it and overwrite the level stored here.
    ensureFilterLevel();
    g_filterLevel.store(level, std::memory_order_relaxed);
}

void CoMsg::setDefaultFilterLevel(Level level) {
    ensureFilterLevel();
    // A level named in the setting wins over this default. With an empty setting the default also
    // replaces a level set earlier by setFilterLevel.
    if (s_msgLevel.getValue().empty())
        g_filterLevel.store(level, std::memory_order_relaxed);
}

CoMsg::Router* CoMsg::router() {
    // Pairs with the release store in setRouter, so a thread that sees a new router also sees
    // everything written to it before it was installed.
    const Router* installed = g_installedRouter.load(std::memory_order_acquire);
    // Routers are used through their const operations only.
    return const_cast<Router*>(installed ? installed : defaultRouter());
}

// Only the pointer is kept, without ownership, so a router must stay alive for as long as it is
// installed. The keepRouter value changes nothing; null and the useDefaultRouter value bring the
// default router back.
void CoMsg::setRouter(const Router* router) {
    Router* fallback = defaultRouter();
    if (router == keepRouter())
        return;
    if (router == nullptr || router == useDefaultRouter())
        router = fallback;
    g_installedRouter.store(router, std::memory_order_release);
}

CoMsg::Router* CoMsg::defaultRouter() {
    // Never freed: messages are posted from static destructors too.
    static Router* router = new Router;
    return router;
}

bool CoMsg::verboseFlag() {
    registerSettings();
    return s_msgVerbose.getValue();
}

void CoMsg::setVerboseFlag(bool verbose) {
    registerSettings();
    s_msgVerbose.setValue(verbose);
}

void CoMsg::enableFamily(bool enable) {
    g_familyEnabled.store(enable, std::memory_order_relaxed);
}

bool CoMsg::isFamilyEnabled() {
    return g_familyEnabled.load(std::memory_order_relaxed);
}

CoMsg::Level CoMsg::stringToLevel(const char* name) {
    if (name != nullptr) {
        static const struct {
            const char* name;
            Level level;
        } kLevels[] = {
            {USER_LEVEL_STRING, USER_LEVEL},           {ERROR_LEVEL_STRING, ERROR_LEVEL},
            {DEBUGGING_LEVEL_STRING, DEBUGGING_LEVEL}, {NOTICE_LEVEL_STRING, NOTICE_LEVEL},
            {WARNING_LEVEL_STRING, WARNING_LEVEL},
        };
        // The comparison is exact, including upper and lower case; a name that matches no entry,
        // like a null one, ends at the -1 below.
        for (const auto& entry : kLevels) {
            if (std::strcmp(name, entry.name) == 0)
                return entry.level;
        }
    }
    return static_cast<Level>(-1);
}

const char* CoMsg::levelToString(Level level) {
    switch (level) {
        case USER_LEVEL:
            return USER_LEVEL_STRING;
        case ERROR_LEVEL:
            return ERROR_LEVEL_STRING;
        case WARNING_LEVEL:
            return WARNING_LEVEL_STRING;
        case NOTICE_LEVEL:
            return NOTICE_LEVEL_STRING;
        case DEBUGGING_LEVEL:
            return DEBUGGING_LEVEL_STRING;
    }
    // Reached for a value outside the five levels, such as the -1 that stringToLevel gives for an
    // unknown name.
    return UNKNOWN_LEVEL_STRING;
}

int CoMsg::setCurrentPIDCallback(CurrentPIDCallbackFcn callback) {
    // A null callback leaves the current one in place, so passing null just asks for the current
    // number.
    if (callback != nullptr)
        g_pidCallback.store(callback);
    return callCurrentPIDCallback();
}

int CoMsg::callCurrentPIDCallback() {
    CurrentPIDCallbackFcn currentPIDCallback = g_pidCallback.load();
    ZK_ASSERT(currentPIDCallback);
    return currentPIDCallback();
}

namespace {
// Defined after the settings it uses: objects in one source file are initialised in order of
// definition, so both are constructed by the time the getters run.
const MsgSettingsInit g_msgSettingsInit;
}  // namespace

}  // namespace Vantle

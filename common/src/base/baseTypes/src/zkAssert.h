// The three kinds of assertion of the whole system and their support functions.
//
//   ZK_ASSERT(cond)       plain: the standard C assertion, compiled into every build.
//   ZK_HARD_ASSERT(cond)  hard: flushes and syncs standard output and error first, so
//                         that everything written so far reaches its files, then fails.
//   ZK_TSY_ASSERT(cond)   site-gated: evaluated only on an in-house installation
//                         (zkIsTessary()); a failure asks zkAllowAssert whether to stop.
//                         ZK_TSY_ASSERT(!"Some failure!") flags a handled failure that must
//                         not happen on site.
//
// Callbacks and the guard are meant to be changed while the program runs one thread;
// the assertions themselves may fail in any thread.
#pragma once

namespace Vantle {

// Fails an assertion through the C library, which prints `text` with the source position
// and aborts. Declared here so that the assertions stay in a unit built with NDEBUG.
[[noreturn]] void zkAssertFail(const char* text, const char* file, unsigned line,
                               const char* function);

// Decision of a failed site-gated assertion: true stops the program, false goes on.
bool zkAllowAssert(const char* expression, const char* file, int line);

// Runs the flush callback, flushes and syncs standard output and error. Always false,
// so that it can close an assertion's condition.
bool zkAssertLogFlush();

// True on an in-house installation (the site flag).
bool zkIsTessary();

void zkSetAllowAssertCallback(bool (*callback)(const char* expression, const char* file, int line,
                                               void* userData),
                              void* userData);
void zkSetAssertLogCallback(int (*callback)(const char* format, ...));
void zkSetAssertLogFlushCallback(void (*callback)());

// Switches site-gated assertions off, in every thread, while it lives.
class ZkDisableTsyAssertGuard {
public:
    ZkDisableTsyAssertGuard();
    ~ZkDisableTsyAssertGuard();
    ZkDisableTsyAssertGuard(const ZkDisableTsyAssertGuard&) = delete;
    ZkDisableTsyAssertGuard& operator=(const ZkDisableTsyAssertGuard&) = delete;

    // Restores the saved site flag now; the destructor restores it again.
    void dismiss();

private:
    bool _saved;
};

}  // namespace Vantle

// `text` is what the C library prints when the assertion fails.
#define ZK_ASSERT_TEXT(cond, text) \
    ((cond) ? static_cast<void>(0) \
            : ::Vantle::zkAssertFail(text, __FILE__, __LINE__, __PRETTY_FUNCTION__))

#define ZK_ASSERT(cond) ZK_ASSERT_TEXT(cond, #cond)

#define ZK_HARD_ASSERT(cond) \
    ZK_ASSERT_TEXT((cond) || ::Vantle::zkAssertLogFlush(), "(" #cond ") || zkAssertLogFlush()")

// The composed expression is passed a second time, unevaluated, only to be stringized as
// a whole, so that the text shows it as written (a message text keeps its escaped quotes).
#define ZK_TSY_ASSERT(cond)            \
    ZK_TSY_ASSERT_SHOWN((cond), #cond, \
                        !zkIsTessary() || (cond) || !zkAllowAssert(#cond, __FILE__, __LINE__))
#define ZK_TSY_ASSERT_SHOWN(cond, condText, composed)                          \
    ZK_ASSERT_TEXT(!::Vantle::zkIsTessary() || cond ||                         \
                       !::Vantle::zkAllowAssert(condText, __FILE__, __LINE__), \
                   #composed)

// The pauses between the tries of something that keeps failing: the event connection's
// re-registration with a server that went, the redirections cache's next ask of a daemon
// that did not answer. The first try comes at once, each later one a pause after the one
// before, the pause doubling from the first up to the longest. What the tries made may hold
// and be lost again: lost after it held for the longest pause, the back-off begins anew;
// lost sooner, the pauses go on growing. News that what is tried answers again brings the
// next try forward only when the last try found it away: one that answers and fails again
// is tried at the pauses' pace, however much news of it comes.
//
// Reads no clock: the caller gives every time. A plain value, used by one thread at a time.
#pragma once

#include <chrono>

class VantleBackOff {
public:
    using Clock = std::chrono::steady_clock;

    VantleBackOff(Clock::duration first, Clock::duration longest);

    // Whether the next try may begin at `now`; a back-off begun anew is due at once.
    bool isDue(Clock::time_point now) const { return now >= _next; }
    Clock::time_point next() const { return _next; }
    // The pause after the last try; zero when none was counted since it began anew.
    Clock::duration pause() const { return _pause; }

    // A try begins at `now`: the next may begin a pause later, the pause twice the last
    // one (the first when none was counted), at least `atLeast`, at most the longest.
    void tried(Clock::time_point now, Clock::duration atLeast = Clock::duration::zero());
    // What is tried was found away (it did not answer) by the try under way or the last
    // one, or since.
    void away() { _away = true; }
    // What the tries made holds from `now` on.
    void held(Clock::time_point now);
    // What held is lost at `now`. True when it had held for the longest pause, or no try
    // was counted yet: the back-off begins anew, its next try due at once.
    bool lost(Clock::time_point now);
    // News at `now` that what is tried answers: when the last try found it away, the next
    // try comes `gap` after the last one, or now when that is later, unless it was due
    // sooner already. True when that brought it forward.
    bool news(Clock::time_point now, Clock::duration gap);

private:
    Clock::duration _first;
    Clock::duration _longest;
    Clock::duration _pause{};
    Clock::time_point _last{};  // the last try's start
    Clock::time_point _next{};
    bool _away = false;  // since the last try began
    bool _held = false;
    Clock::time_point _heldSince{};
};

/*
 * Keeps a pause and the time of the next try in step: tried() sets both, lost() may reset both,
 * and news() moves only the time, never later.
 */
#include "connection/VantleBackOff.h"

#include <algorithm>

VantleBackOff::VantleBackOff(Clock::duration first, Clock::duration longest)
    : _first(first), _longest(longest) {}

void VantleBackOff::tried(Clock::time_point now, Clock::duration atLeast) {
    const Clock::duration doubled = _pause == Clock::duration::zero() ? _first : _pause * 2;
    // The cap comes last, so it also bounds atLeast; with first 1 s and longest 5 s the pauses run
    // 1, 2, 4, 5, 5.
    _pause = std::min(std::max(doubled, atLeast), _longest);
    _last = now;
    _next = now + _pause;
    _away = false;
}

void VantleBackOff::held(Clock::time_point now) {
    _held = true;
    _heldSince = now;
}

bool VantleBackOff::lost(Clock::time_point now) {
    const bool heldLong = _held && now - _heldSince >= _longest;
    // Cleared on either outcome, so a second loss without a new held() cannot count the old
    // holding time.
    _held = false;
    if (_pause != Clock::duration::zero() && !heldLong)
        return false;
    _pause = Clock::duration::zero();
    _next = now;
    return true;
}

bool VantleBackOff::news(Clock::time_point now, Clock::duration gap) {
    if (!_away)
        return false;
    // Counted from the last try's start, so repeated news cannot bring tries closer than the gap.
    const Clock::time_point at = std::max(now, _last + gap);
    if (at >= _next)
        return false;
    _next = at;
    return true;
}

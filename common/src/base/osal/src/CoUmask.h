// The process's file-creation mask and a guard that changes it for a scope. The mask is
// process-wide: a guard changes it for every thread while it lives. Safe to call from
// several threads.
#pragma once

namespace Vantle {

class CoUmask {
public:
    // The mask recorded at start-up, replaced by every setCurrent and guard.
    static unsigned getInitial();
    // The current mask, read without changing it.
    static unsigned getCurrent();
    // Sets the mask, records it as the initial one and returns the previous mask.
    static unsigned setCurrent(unsigned mask);

    // Sets a mask for its lifetime and puts the previous one back (recording each as
    // the initial mask).
    class Guard {
    public:
        explicit Guard(unsigned mask);
        ~Guard();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        unsigned _previous;
    };

private:
    // The platform's way of reading the mask without setting it; false when it has none.
    static bool readCurrent(unsigned& mask);
};

}  // namespace Vantle

// A check inside a child process: on failure it names the condition on standard error
// and makes the child's body return `code`, which the parent sees as the exit status.
#pragma once

#include <cstdio>

#define CHILD_CHECK(cond, code)                          \
    do {                                                 \
        if (!(cond)) {                                   \
            std::fprintf(stderr, "failed: %s\n", #cond); \
            return code;                                 \
        }                                                \
    } while (0)

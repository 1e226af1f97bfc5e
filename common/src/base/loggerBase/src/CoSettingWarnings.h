// Warnings about the user's own settings that the program goes on without: a value of an
// environment variable, or a line of a configuration file, that cannot be used as written,
// and what is used in its place. Each text is told once per process, here and nowhere
// else: to the handler a program installs (the tools write them on standard error), or,
// in a program without one, through the message router at warning level where the caller
// allows it. Those said before a handler was installed (the environment is read while the
// program starts, before main) and not posted are kept and handed to it then.
//
// Threads: any thread may say a warning at any time, also during static initialisation;
// the handler is called with the warnings' lock held, one warning at a time, and must not
// say one itself.
#pragma once

#include <cstddef>
#include <string>

namespace Vantle {

class CoSettingWarnings {
public:
    using Handler = void (*)(const char* text);

    // The most warnings kept; the one after them says that more were not shown.
    static constexpr std::size_t kMaxWarnings = 64;

    // What becomes of a warning said while no handler is installed.
    enum class Unheard {
        // Kept for a handler to come: the caller may not use the message router (the
        // environment is read before main, and by the router itself).
        Keep,
        // Posted through the message router at warning level, and not kept: a program
        // that installs a handler does so before it reads its configuration.
        Post,
    };

    // Tells `text` unless it was told before: to the handler, or as `unheard` says.
    // Whether it was new.
    static bool say(const std::string& text, Unheard unheard = Unheard::Keep);
    // Installs the handler (null: none) and hands it what was kept for it.
    static void setHandler(Handler handler);
};

}  // namespace Vantle

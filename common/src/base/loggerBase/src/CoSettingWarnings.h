// Warnings about the user's own settings that the program goes on without: a value of an
// environment variable, or a line of a configuration file, that cannot be used as written,
// and what is used in its place. Each text is said once per process, to the handler a
// program installs (the tools write them on standard error); those said before it was
// installed (the environment is read while the program starts, before main) are kept and
// handed to it then. The caller posts the same text through the message router as well
// where that is safe, so that a program without a handler sees it at warning level.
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

    // Says `text` unless it was said before: to the handler, or kept for it. Whether it
    // was new, for a caller that posts it through the router as well.
    static bool say(const std::string& text);
    // Installs the handler (null: none) and hands it what was kept for it.
    static void setHandler(Handler handler);
};

}  // namespace Vantle

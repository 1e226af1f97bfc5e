#include "CoSettingWarnings.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "CoMsgBuilder.h"

namespace Vantle {

namespace {

struct Warnings {
    std::mutex mutex;
    std::vector<std::string> said;     // every text said, to say each once
    std::vector<std::string> pending;  // said while no handler was installed
    CoSettingWarnings::Handler handler = nullptr;
    bool full = false;
};

// Never destroyed: a static destructor may still read a setting.
Warnings& warnings() {
    static Warnings* const instance = new Warnings;
    return *instance;
}

}  // namespace

bool CoSettingWarnings::say(const std::string& text, Unheard unheard) {
    Warnings& w = warnings();
    std::string shown = text;
    {
        std::lock_guard<std::mutex> guard(w.mutex);
        if (std::find(w.said.begin(), w.said.end(), text) != w.said.end() || w.full)
            return false;
        if (w.said.size() == kMaxWarnings) {
            // A file of many broken lines is not repeated to the user line by line.
            w.full = true;
            shown = "Further warnings about settings are not shown";
        } else {
            w.said.push_back(text);
        }
        if (w.handler != nullptr) {
            w.handler(shown.c_str());
            return true;
        }
        if (unheard == Unheard::Keep) {
            w.pending.push_back(shown);
            return true;
        }
    }
    // Without the lock: the router may be a program's callback, which may read a setting.
    CO_MSG_WARN("%s", shown.c_str());
    return true;
}

void CoSettingWarnings::setHandler(Handler handler) {
    Warnings& w = warnings();
    std::lock_guard<std::mutex> guard(w.mutex);
    w.handler = handler;
    if (handler == nullptr)
        return;
    for (const std::string& text : w.pending)
        handler(text.c_str());
    w.pending.clear();
    w.pending.shrink_to_fit();
}

}  // namespace Vantle

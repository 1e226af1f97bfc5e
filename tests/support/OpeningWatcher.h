// Another user who watches a directory and opens every file made there the moment it
// appears: for tests of what a file being written lets other users of the host read. The
// watcher runs as the local user in a child process, started by a thread of the caller,
// until finish().
//
//     OpeningWatcher watcher(other, dir.path());
//     ASSERT_TRUE(watcher.watching()) << watcher.error();
//     ... make files in dir ...
//     const OpeningWatcher::Seen seen = watcher.finish();
//     EXPECT_EQ(seen.opened, 0);
//
// One thread at a time.
#pragma once

#include <string>
#include <thread>

#include "ChildProcess.h"
#include "LocalUser.h"

namespace Vantle::test {

class OpeningWatcher {
public:
    struct Seen {
        int made = -1;    // files made in the directory while it watched; -1: it failed
        int opened = -1;  // how many of them it could open for reading
    };

    // Starts watching `directory` (which the user must be able to read) as `user`; returns
    // once the watch is in place, or has failed.
    OpeningWatcher(const LocalUser& user, const std::string& directory);
    // finish(), when it was not called.
    ~OpeningWatcher();
    OpeningWatcher(const OpeningWatcher&) = delete;
    OpeningWatcher& operator=(const OpeningWatcher&) = delete;

    bool watching() const { return _watching; }
    // Why it is not watching, or what the watcher wrote on standard error.
    const std::string& error() const { return _error; }

    // Ends the watch (by a file of its own in the directory, which it does not count) and
    // says what it saw.
    Seen finish();

private:
    std::string _directory;
    int _ready[2] = {-1, -1};
    bool _watching = false;
    bool _finished = false;
    std::string _error;
    ChildResult _result;
    std::thread _thread;
};

}  // namespace Vantle::test

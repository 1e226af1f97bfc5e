// Helpers of the file tests: messages posted during a call, and file systems this
// machine does not have, presented through the detection seam.
#pragma once

#include <sys/vfs.h>

#include <cstring>
#include <string>
#include <vector>

#include "CoMsg.h"
#include "CoMsgTestSupport.h"
#include "seams/FileSystemSeam.h"

namespace Vantle::test {

// Collects every message, debug included, while it lives.
class MessageLog {
public:
    MessageLog() : _level(CoMsg::DEBUGGING_LEVEL) {}

    // The texts posted at `level` (any level when -1).
    std::vector<std::string> texts(int level = -1) const {
        std::vector<std::string> result;
        for (const CoMsg::Msg& msg : _router.msgs()) {
            if (level < 0 || msg.level() == level)
                result.push_back(msg.text());
        }
        return result;
    }
    bool contains(const std::string& text, int level = -1) const {
        for (const std::string& posted : texts(level)) {
            if (posted == text)
                return true;
        }
        return false;
    }
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (const std::string& posted : texts())
            n += posted == text ? 1 : 0;
        return n;
    }

private:
    FilterLevelGuard _level;
    CollectingRouter _router;
};

// While it lives, every path under `prefix` (and every open file) reports the file
// system magic `magic`; other paths report their real one.
class FakeFileSystem {
public:
    FakeFileSystem(const std::string& prefix, unsigned long magic) {
        prefix_() = prefix;
        magic_() = magic;
        fileSystemSeam::setStatfs(&fakeStatfs, &fakeFstatfs);
    }
    ~FakeFileSystem() { fileSystemSeam::setStatfs(nullptr, nullptr); }
    FakeFileSystem(const FakeFileSystem&) = delete;
    FakeFileSystem& operator=(const FakeFileSystem&) = delete;

    static constexpr unsigned long kXfs = 0x58465342;
    static constexpr unsigned long kNfs = 0x6969;
    static constexpr unsigned long kSmb = 0x517B;
    static constexpr unsigned long kCifs = 0xFF534D42;

private:
    static std::string& prefix_() {
        static std::string prefix;
        return prefix;
    }
    static unsigned long& magic_() {
        static unsigned long magic;
        return magic;
    }
    static int fakeStatfs(const char* path, struct statfs* info) {
        int result = ::statfs(path, info);
        if (result == 0 && std::strncmp(path, prefix_().c_str(), prefix_().size()) == 0)
            info->f_type = static_cast<decltype(info->f_type)>(magic_());
        return result;
    }
    static int fakeFstatfs(int fd, struct statfs* info) {
        int result = ::fstatfs(fd, info);
        if (result == 0)
            info->f_type = static_cast<decltype(info->f_type)>(magic_());
        return result;
    }
};

}  // namespace Vantle::test

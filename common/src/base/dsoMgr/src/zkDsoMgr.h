// The process's dynamic modules by name: a module is opened the first time it is asked
// for and kept for the life of the process, as is the manager. Safe to call from several
// threads.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zkDso.h"

namespace Vantle {

class ZkDsoMgr {
public:
    // The manager, created on the first call.
    static ZkDsoMgr* getInstance();

    // The first loaded module whose path contains the pattern, else a module newly opened
    // with the pattern as its path; null when there is none (nothing is remembered then).
    // A null pattern stands for the running program. The pattern is any part of a path:
    // a full path finds the module opened with it, a file name the module loaded from any
    // directory, and "libc" finds ".../libc.so.6", or ".../libcap.so.2" when that was
    // opened first.
    ZkDso* getDso(const char* pattern);

    // The directory of the first mapped file of the process whose map line names the
    // pattern (see locationInMapLine); location is changed only when found.
    bool getDsoLocation(const char* pattern, std::string& location) const;

    // One line of /proc/<pid>/maps: true, with location set, when the line has a path and
    // the pattern. The location is the directory of the mapped file, cut before the
    // component where the pattern begins, or the rest of the line from its first slash
    // when the pattern lies before it. No I/O.
    static bool locationInMapLine(const std::string& line, const char* pattern,
                                  std::string& location);

private:
    ZkDsoMgr() = default;

    std::mutex _mutex;
    std::vector<std::unique_ptr<ZkDso>> _dsos;  // in the order opened
};

}  // namespace Vantle

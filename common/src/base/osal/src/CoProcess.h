// A process named by its id (0: the current process), with the process-wide services of
// the platform: the process name and the capability switches of a set-user-ID program.
// Safe to call from several threads; capability changes apply to the calling thread.
#pragma once

#include <string>

namespace Vantle {

class CoCapability;

class CoProcess {
public:
    CoProcess() = default;
    explicit CoProcess(int pid) : _pid(pid) {}

    // The stored pid, or the current process's when it is 0.
    int getProcessId() const;
    // The same value into pid; true when it is not 0.
    bool getId(int& pid) const;

    static int getCurrentProcessId();

    // The name of the current process (its program path as started, after the last
    // slash), whatever pid this object holds; worked out once. False, out untouched,
    // when it is empty. On macOS: the kernel's short name (at most 16 characters) of the
    // process with this object's pid, asked at every call; false, with an error posted,
    // when there is no such process.
    bool getName(std::string& out) const;

    // A set-user-ID root program becomes its real user for good and keeps `caps` as
    // permitted (not effective) capabilities; a program started by root stays root.
    // Ends the program when root cannot be dropped. On macOS it keeps no capabilities and
    // changes nothing while the effective user is not root.
    static void dropRootAllowCaps(const CoCapability& caps);
    // Raises / lowers `caps` in the effective set of the calling thread; the permitted
    // set never changes. Root needs neither and gets true. On macOS: true, nothing done.
    static bool setCaps(const CoCapability& caps);
    static bool clearCaps(const CoCapability& caps);
    // Clears every capability of the calling thread, the permitted ones too, so that none
    // can be raised again; false (and an error posted) when one is still held. User IDs
    // do not change: a process that is root stays root. On macOS: true, nothing done.
    static bool dropAllCaps();

private:
    int _pid = 0;
};

}  // namespace Vantle

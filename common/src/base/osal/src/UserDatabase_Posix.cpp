/*
 * Looks up one user or group by number or by name. Each public function wraps its libc call in a
 * lambda of one common shape; readUserWith or readGroupWith adds the copying into the caller's
 * record, and readRecord runs both around a growing buffer. The caller's record is written only
 * once an entry was found, so after an error it keeps its earlier contents.
 */
#include "UserDatabase_Posix.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <vector>

namespace Vantle {
namespace UserDatabase {

namespace {

// One entry through a reentrant look-up, its buffer grown on ERANGE. 0 after
// take(entry), ENOENT when there is none, else the error.
template <class Record, class Lookup, class Take>
int readRecord(size_t firstSize, Lookup lookup, Take take) {
    std::vector<char> buffer(firstSize > 0 ? firstSize : kFirstRecordBuffer);
    for (;;) {
        Record entry{};
        Record* found = nullptr;
        const int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
        // From 8192 the buffer doubles to 16384, 32768 and so on up to 1048576; ERANGE at that
        // size falls through and is returned to the caller.
        if (rc == ERANGE && buffer.size() < kMaxRecordBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0)
            return rc;
        // The look-ups report a missing entry as success with a null result, so it gets its own
        // code here.
        if (found == nullptr)
            return ENOENT;
        // The strings of entry point into buffer, so take has to copy them before this function
        // returns.
        take(entry);
        return 0;
    }
}

template <class Lookup>
int readUserWith(UserRecord& out, size_t firstSize, Lookup lookup) {
    return readRecord<passwd>(firstSize, lookup, [&](const passwd& entry) {
        out.name = entry.pw_name ? entry.pw_name : "";
        out.password = entry.pw_passwd ? entry.pw_passwd : "";
        out.dir = entry.pw_dir ? entry.pw_dir : "";
        out.uid = static_cast<int>(entry.pw_uid);
        out.gid = static_cast<int>(entry.pw_gid);
    });
}

template <class Lookup>
int readGroupWith(GroupRecord& out, Lookup lookup) {
    return readRecord<group>(kFirstRecordBuffer, lookup, [&](const group& entry) {
        out.name = entry.gr_name ? entry.gr_name : "";
        out.gid = static_cast<int>(entry.gr_gid);
    });
}

}  // namespace

int readUser(int uid, UserRecord& out, size_t firstSize) {
    return readUserWith(out, firstSize,
                        [uid](passwd* entry, char* buf, size_t size, passwd** found) {
                            return getpwuid_r(static_cast<uid_t>(uid), entry, buf, size, found);
                        });
}

int readUser(const char* name, UserRecord& out) {
    return readUserWith(out, kFirstRecordBuffer,
                        [name](passwd* entry, char* buf, size_t size, passwd** found) {
                            return getpwnam_r(name, entry, buf, size, found);
                        });
}

int readGroup(int gid, GroupRecord& out) {
    return readGroupWith(out, [gid](group* entry, char* buf, size_t size, group** found) {
        return getgrgid_r(static_cast<gid_t>(gid), entry, buf, size, found);
    });
}

int readGroup(const char* name, GroupRecord& out) {
    return readGroupWith(out, [name](group* entry, char* buf, size_t size, group** found) {
        return getgrnam_r(name, entry, buf, size, found);
    });
}

}  // namespace UserDatabase
}  // namespace Vantle

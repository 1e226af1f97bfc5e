// Single entries of the passwd and group databases, read through the reentrant look-ups
// with a buffer that grows on ERANGE. Each function returns 0 when it found the entry,
// ENOENT when there is none, else the look-up's error; it posts no message, so that every
// caller reports a failure in its own words.
#pragma once

#include <cstddef>
#include <string>

namespace Vantle {
namespace UserDatabase {

constexpr size_t kFirstRecordBuffer = 8192;
// A record needing more than this is refused rather than followed without end.
constexpr size_t kMaxRecordBuffer = 1 << 20;

struct UserRecord {
    std::string name;
    std::string password;
    std::string dir;
    int uid = -1;
    int gid = -1;
};

struct GroupRecord {
    std::string name;
    int gid = -1;
};

int readUser(int uid, UserRecord& out, size_t firstSize = kFirstRecordBuffer);
int readUser(const char* name, UserRecord& out);
int readGroup(int gid, GroupRecord& out);
int readGroup(const char* name, GroupRecord& out);

}  // namespace UserDatabase
}  // namespace Vantle

// Users and groups: look-ups in the passwd and group databases, and switches of the
// process's user and group identity (permanent ones, reversible ones that keep the saved
// set-user-ID so that root can be regained, a stack of identities and scope guards).
//
// Threads: look-ups may run in any thread. Identity switches change process-wide state
// and are not serialised: switch from one thread at a time. The identity stack has no
// lock.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace Vantle {

class CoUser {
public:
    CoUser() = delete;

    // ---- Queries ----
    static bool getRealID(int& out);
    static bool getEffectiveID(int& out);
    static bool getRealGroupID(int& out);
    static bool getEffectiveGroupID(int& out);
    // The effective user and group IDs together. A process that can never change them
    // (real, effective and saved IDs alike, and no right to set IDs) is asked once; any
    // other is asked at each call.
    static void getEffectiveIDs(int& uid, int& gid);

    // The IDs the process started with (recorded before main).
    static bool getInitialRealID(int& out);
    static bool getInitialEffectiveID(int& out);
    static bool setInitialRealID(int uid);
    static bool setInitialEffectiveID(int uid);

    // False when the uid has no entry; `out` is then untouched.
    static bool userIdToName(int uid, std::string& out);
    static bool getRealUser(std::string& out);
    static bool getEffectiveUser(std::string& out);
    // The password field of the real user's entry, as the database holds it.
    static bool getPassword(std::string& out);
    // -1 when the name has no entry.
    static int userNameToId(const std::string& name);
    static bool isValidUserId(int uid) { return uid != -1; }
    static bool isValidGroupId(int gid) { return gid != -1; }

    // The real user's home directory, else HOME.
    static bool getHomeDir(std::string& out);
    // The primary group of a user.
    static bool getGroup(int uid, int& gid);
    static bool getGroup(const char* name, int& gid);
    // The name of the effective group.
    static bool getGroup(std::string& out);
    // The group's name; an unnamed positive gid gives its number as text.
    static bool groupIdToName(int gid, std::string& out);
    // The group's gid, else the text read as a non-negative number, else -1.
    static int groupNameToId(const std::string& name);

    // Every group of the user, the primary one included.
    static bool getGroupIDs(std::vector<int>& out, const std::string& user);
    static bool getGroups(std::vector<std::string>& out, const std::string& user);
    static bool getGroups(std::vector<std::string>& out);
    // Appends the login name of every passwd entry.
    static bool getUsers(std::vector<std::string>& out);
    static bool isMember(int uid, int gid);

    // Posts the current real and effective IDs as debug messages.
    static void printUIDs();

    // ---- Identity switches ----
    // Permanent: supplementary groups, primary group (when privileged), then every user
    // ID; there is no way back.
    static bool setUser(int uid);
    // Reversible: the real and the effective user ID become uid while the saved
    // set-user-ID stays, so that a process that was root can become root again. `first`
    // is only reported. The supplementary groups become those of uid's user; a switch
    // back to root puts back those held as root before the last switch away from it. On
    // failure the process keeps the identity it had at entry.
    static bool setUser(int first, int uid);
    // The reversible switch for a name: (0, uid), or (initial real ID, 0) for root.
    static bool setUser(const std::string& name);
    // Permanent group change; an unprivileged caller must be a member of the group.
    static bool setGroup(int gid);
    // Reversible: the real and the effective group ID become gid.
    static bool setGroup(int first, int gid);
    static bool setGroup(const std::string& name);

    // Saves (real, effective) and the supplementary groups on the identity stack, then
    // switches.
    static bool pushUser(int first, int uid);
    static bool pushUser(const std::string& name);
    // Puts back the real and the effective user ID and the groups saved by the last push.
    static bool popUser();

    // Sets HOME to the uid's home directory (not again for the same uid).
    static void updateHomeDir(int uid);

    // Switches the user for the life of the guard and puts back both IDs and the
    // supplementary groups after.
    class PushUserIdGuard {
    public:
        explicit PushUserIdGuard(int uid);
        PushUserIdGuard(int first, int uid);
        ~PushUserIdGuard();
        PushUserIdGuard(const PushUserIdGuard&) = delete;
        PushUserIdGuard& operator=(const PushUserIdGuard&) = delete;

        bool switched() const { return _switched; }

    protected:
        void proceed(int first, int uid);

    private:
        bool _switched = false;
        int _previousReal = -1;
        int _previousEffective = -1;
        std::vector<gid_t> _previousGroups;
    };

    class PushUserNameGuard : public PushUserIdGuard {
    public:
        explicit PushUserNameGuard(const std::string& name);
    };

    // Switches the group for the life of the guard and puts back both group IDs after.
    class PushGroupIdGuard {
    public:
        explicit PushGroupIdGuard(int gid);
        PushGroupIdGuard(int first, int gid);
        ~PushGroupIdGuard();
        PushGroupIdGuard(const PushGroupIdGuard&) = delete;
        PushGroupIdGuard& operator=(const PushGroupIdGuard&) = delete;

        bool switched() const { return _switched; }

    private:
        void proceed(int first, int gid);

        bool _switched = false;
        int _previousReal = -1;
        int _previousEffective = -1;
    };

private:
    // The supplementary groups the process holds now.
    static std::vector<gid_t> heldGroups();
    // Makes the real and the effective user ID (real, effective) and, when given, the
    // supplementary groups `groups`, regaining root first when needed; all are checked
    // afterwards.
    static bool restoreUser(int real, int effective, const std::vector<gid_t>* groups = nullptr);
    // The same for the real and the effective group ID.
    static bool restoreGroup(int real, int effective);
    // Posts a failed switch as ZK_SUID_DEBUG asks.
    static void reportFailedSwitch(const char* format, int first, int id, int error);
};

}  // namespace Vantle

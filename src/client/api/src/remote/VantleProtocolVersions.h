// The protocol versions from which servers answer each method, or each "Ex" form, that
// not all of them have. A server's version is that of its description, compared as
// major, minor, maintenance and build number in that order.
//
// Constants and a pure test: safe from any thread.
#pragma once

class VantleDaemonInfo;

struct VantleProtocolVersion {
    int major;
    int minor;
    int maint;
    int build;
};

namespace VantleProtocolVersions {

// The first version that has each method or form.
constexpr VantleProtocolVersion kDisplayNameEx{2012, 0, 0, 5134};
constexpr VantleProtocolVersion kChildrenEx{2012, 0, 0, 5134};
constexpr VantleProtocolVersion kCreateNodeEx{2012, 0, 0, 5134};
// "CreateNodeEx" carries the metadata stream and the metadata; before, "SetMetaData"
// follows it.
constexpr VantleProtocolVersion kCreateNodeExMetadata{2019, 2, 0, 138};
constexpr VantleProtocolVersion kClipFormatEx{2017, 1, 0, 238};
constexpr VantleProtocolVersion kFramesEx{2013, 1, 0, 6115};
constexpr VantleProtocolVersion kAllocateFramesEx{2013, 1, 0, 6115};
constexpr VantleProtocolVersion kFramePathsEx{2012, 1, 1, 5758};
constexpr VantleProtocolVersion kSetFramePathsEx{2012, 1, 1, 5758};
constexpr VantleProtocolVersion kFramePaths{2, 5, 0, 0};
constexpr VantleProtocolVersion kSetFramePaths{2, 6, 0, 0};
constexpr VantleProtocolVersion kCanCreateNode{2015, 0, 0, 0};
constexpr VantleProtocolVersion kDuplicateNode{2017, 0, 0, 144};
constexpr VantleProtocolVersion kSetMetaData{2, 5, 0, 0};
constexpr VantleProtocolVersion kStreamId{2007, 1, 0, 0};
constexpr VantleProtocolVersion kNbReadAheads{2010, 1, 1, 0};
// The data path: streams ("ReadStream", "PushFile", "PullFile"), fast-acknowledge frame
// reads, request data with frame reads, "InvalidateCache".
constexpr VantleProtocolVersion kStreams{2007, 1, 0, 0};
constexpr VantleProtocolVersion kFastAck{2009, 1, 0, 0};
constexpr VantleProtocolVersion kFrameParams{2010, 0, 0, 0};
constexpr VantleProtocolVersion kInvalidateCache{2012, 0, 0, 5120};

// Whether `version` is `first` or later.
constexpr bool atLeast(const VantleProtocolVersion& version, const VantleProtocolVersion& first) {
    if (version.major != first.major)
        return version.major > first.major;
    if (version.minor != first.minor)
        return version.minor > first.minor;
    if (version.maint != first.maint)
        return version.maint > first.maint;
    return version.build >= first.build;
}

// The protocol version a server's description states.
VantleProtocolVersion versionOf(const VantleDaemonInfo& info);

// Whether the server of `info` has what first came with `first`.
bool has(const VantleDaemonInfo& info, const VantleProtocolVersion& first);

}  // namespace VantleProtocolVersions

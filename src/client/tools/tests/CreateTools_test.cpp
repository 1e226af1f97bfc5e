// Golden tests of the creation tools: vantle_create_node, vantle_create_clip and
// vantle_create_audio against the test server, and vantle_create_node run as a
// set-user-ID root program would be.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildCheck.h"
#include "GoldenCases.h"
#include "PlatformBodies.h"

namespace Vantle::test {
namespace {

// One run of a tool and what it must leave: its outputs, its status, the node methods the
// server received and texts their request lines must hold. In the arguments, the outputs
// and those texts "{host}" is the test server's host text ("127.0.0.1:1", where nothing
// listens, when the test started none), "{dir}" the test's directory, "{program}" the
// tool's path and "{usage}" its usage text.
struct Golden {
    const char* what;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
    // Kept apart from the login: the tests of the set-user-ID runs look for "_login" requests on
    // their own and still expect "CreateNodeEx" alone here. A row that expects no node request
    // gives an empty list.
    std::vector<std::string> methods;
    // This and the next member have defaults, so that a row can stop after its methods. A row that
    // needs only env must still write an empty list for sent, since the values are taken by
    // position.
    std::vector<std::string> sent = {};
    std::vector<std::string> env = {};
};

// The attribute-list form of a path list in a request: "Paths <size> <count>" and each
// path as "<length> <path>".
std::string pathsSent(const std::vector<std::string>& paths) {
    // Nothing separates one path from the next, so the reader depends on the lengths, which count
    // bytes. The list itself begins with the number of paths and a blank.
    std::string list = std::to_string(paths.size()) + " ";
    for (const std::string& path : paths)
        list += std::to_string(path.size()) + " " + path;
    // The size covers the whole list, its count included. For the one path "/media/a track.wav",
    // of 18 bytes, the list is "1 18 /media/a track.wav" with 2 + 3 + 18 = 23 bytes, and the
    // result is "Paths 23 1 18 /media/a track.wav".
    return "Paths " + std::to_string(list.size()) + " " + list;
}

// Lets the tests below write their rows as Golden values, which it turns into the cases GoldenTest
// checks. The tests of the set-user-ID program build on it too, but run the tool in their own way.
class CreateTools : public GoldenTest {
protected:
    // Runs the rows in order against whatever server the test started, without restarting it
    // between them. The expected node IDs therefore depend on the row order: each creation that
    // succeeds takes the next number, even when the node is destroyed afterwards, while a refused
    // creation takes none. Inserting or moving a row means renumbering those after it.
    void runTable(const std::string& name, const std::vector<std::string>& usageLines,
                  const std::vector<Golden>& cases) {
        for (const Golden& c : cases)
            expectGolden(name, usageLines, c);
    }

    void expectGolden(const std::string& name, const std::vector<std::string>& usageLines,
                      const Golden& c) {
        // GoldenCase takes env before the methods, whereas Golden has it last, so the members are
        // passed in a different order here. Swapping the two orders in a new row would put values
        // into the wrong field.
        GoldenCase golden{c.args, c.out, c.err, c.status, c.env, Methods(c.methods), c.sent};
        golden.what = c.what;
        checkCase(name, golden, usageLines);
    }

    // May be called again within one test to get a server with other switches. Node numbering then
    // begins afresh: the loops that start a server per case expect "n1" each time.
    void start(const std::vector<std::string>& switches = {}) { startServer(switches); }
};

// The text that "{usage}" stands for in the rows of this tool. A change to an option's help in the
// tool needs the same change here, punctuation included.
const std::vector<std::string> kNodeUsage = {
    "  -n <parent node ID>",
    "  -t <server-specific node type string (default = NODE)>",
    "  -d <display name>",
    "  [-h <host name or IP address> (default = 127.0.0.1)]",
    "  [-s <metadata stream name> (default = none]",
    "  [-f <file containing metadata> (default = none)]",
    "  [-g <effective group>] (assumes super-user privileges)"};

// The option -l has two lines because it takes two kinds of path: a directory, whose files become
// the frames, or a file that lists them. The tool tells them apart by looking at the path, not by
// another option.
const std::vector<std::string> kClipUsage = {
    "  -n <parent node ID>",
    "  -N <number of frames to create> (default = 1)",
    "  -l <directory of media files to which to link>",
    "  -l <file of FULL paths to image files (newline separated)>",
    "  -t <server-specific node type> (default = 'CLIP')",
    "  -d <display name> (default = node)",
    "  -x <frame width> (default = 720)",
    "  -y <frame height> (default = 486)",
    "  -c <num channels> (default = 3)",
    "  -r <frame rate> (default = 30)",
    "  -b <bits per pixel: 24, 30, 48, etc> (default = 24)",
    "  -f <format tag: rgb_le, rgb_float_le, dpx, sgi, etc> (default = rgb)",
    "  -s <scan format: field1_odd, field2_odd, field1_even, field2_even, progressive>",
    "  -p <pixel ratio>",
    "  -m <metadata tag>",
    "  -M <metadata filename>",
    "  -h <host name or IP address> (default = 127.0.0.1)",
    "  -C <colour space (default = none)"};

const std::vector<std::string> kAudioUsage = {
    "  -n <parent clip node ID>",
    "  -N <number of samples to create> (default = 48000)",
    "  -p <FULL path to audio media file>",
    "  -t <server-specific node type> (default = 'AUDIOSTREAM')",
    "  -d <display name> (default = track)",
    "  -c <num channels> (default = 1)",
    "  -r <sample rate> (default = 48000)",
    "  -b <bits per sample> (default = 16)",
    "  -f <format tag: wav, aiff, zkaudio_int16> (default = zkaudio_int16)",
    "  -m <metadata tag>",
    "  -M <metadata filename>",
    "  -h <host name or IP address> (default = 127.0.0.1 )"};

// The system's text for ENOENT. The tools append it after the path they could not use, so the rows
// below join it to their own message.
const char* kNoFile = "No such file or directory";

// The three tools and the options they share.
struct CreationTool {
    // The name finds the program to run, and also serves as the key into the table of failure
    // messages in the last of the tests without set-user-ID.
    const char* name;
    const std::vector<std::string>* usage;
    const char* parent;  // a parent that takes what the tool makes by default
};
// The order matters: the number checks below pick the clip tool as kTools[1] and the audio tool as
// kTools[2]. The parents differ because the server takes a CLIP under "lib 1" but not under "clip
// 1", and an AUDIOSTREAM the other way round.
const CreationTool kTools[] = {
    {"vantle_create_node", &kNodeUsage, "lib 1"},
    {"vantle_create_clip", &kClipUsage, "lib 1"},
    {"vantle_create_audio", &kAudioUsage, "clip 1"},
};

TEST_F(CreateTools, EveryToolNeedsAParentAndKnownOptions) {
    // No server is started, so these rows must end while the arguments are being read. An empty
    // parent counts as a missing one. The unknown option comes with a good parent, so that it is
    // the only thing left to complain about; its message comes from getopt, which puts the
    // program's path in front.
    for (const CreationTool& t : kTools) {
        runTable(
            t.name, *t.usage,
            {
                {"no parent", {}, "{usage}", "Parent node ID not specified.\n", 1, {}},
                {"empty parent", {"-n", ""}, "{usage}", "Parent node ID not specified.\n", 1, {}},
                {"unknown option",
                 {"-n", t.parent, "-z"},
                 "{usage}",
                 "{program}: invalid option -- 'z'\n",
                 1,
                 {}},
            });
    }
}

// A number option whose text is no number, or a number out of the option's range, is a
// usage error before any network work.
TEST_F(CreateTools, NumberOptionsAreChecked) {
    // The texts cover different ways to fail: no number at all, an empty text, a number with
    // something after it ("3x"), a fraction where a whole number is needed, a negative value, and
    // 99999999999, which is beyond a 32-bit int (at most 2147483647). "inf" and "nan" are here
    // because strtod would accept them. A frame count of 0 is absent on purpose: the clip tool
    // takes it and makes a clip without frames.
    const struct {
        const CreationTool& tool;
        const char* option;
        const char* text;
    } cases[] = {
        {kTools[1], "-x", "abc"},
        {kTools[1], "-y", "-1"},
        {kTools[1], "-c", "3x"},
        {kTools[1], "-b", "99999999999"},
        {kTools[1], "-N", "1.5"},
        {kTools[1], "-r", "fast"},
        {kTools[1], "-r", "-25"},
        {kTools[1], "-p", "inf"},
        {kTools[2], "-N", "lots"},
        {kTools[2], "-b", "-16"},
        {kTools[2], "-c", ""},
        {kTools[2], "-r", "nan"},
        // A frame of no pixels, channels or bits, and a sample of none, are no format.
        {kTools[1], "-x", "0"},
        {kTools[1], "-y", "0"},
        {kTools[1], "-c", "0"},
        {kTools[1], "-b", "0"},
        {kTools[2], "-c", "0"},
        {kTools[2], "-b", "0"},
    };
    // The option doubles as the label of the case. The message quotes the text exactly as given,
    // so the empty one for -c must yield "Invalid number for -c: ''".
    for (const auto& c : cases) {
        expectGolden(c.tool.name, *c.tool.usage,
                     {c.option,
                      {"-n", c.tool.parent, c.option, c.text},
                      "{usage}",
                      std::string("Invalid number for ") + c.option + ": '" + c.text + "'\n",
                      1,
                      {}});
    }
}

// ---- vantle_create_node ----

TEST_F(CreateTools, NodeRefusesAGroupOrAFileItCannotUseBeforeAnyNetworkWork) {
    // Only the missing argument is a usage error and prints the usage; the other rows are
    // well-formed commands that fail on a group or a file, and print the message alone. "4242" is
    // accepted as a group number and gets as far as the set-user-ID check, while "-5" is refused
    // as a group. A directory can be opened for reading and fails only when read, which is why its
    // text is "Is a directory".
    runTable("vantle_create_node", kNodeUsage,
             {
                 {"option without its argument",
                  {"-n"},
                  "{usage}",
                  "{program}: option requires an argument -- 'n'\n",
                  1,
                  {}},
                 {"unknown group",
                  {"-n", "proj", "-g", "no-such-group-here"},
                  "",
                  "Invalid group 'no-such-group-here'\n",
                  1,
                  {}},
                 {"negative group", {"-n", "proj", "-g", "-5"}, "", "Invalid group '-5'\n", 1, {}},
                 // Run by root itself, or by a user without the set-user-ID bit.
                 {"another group without the set-user-ID bit",
                  {"-n", "proj", "-g", "4242"},
                  "",
                  "Effective group unchanged: set-user-id (root) bit not set\n",
                  1,
                  {}},
                 {"unreadable metadata file",
                  {"-n", "proj", "-f", "{dir}/missing.xml"},
                  "",
                  std::string("Could not read '{dir}/missing.xml': ") + kNoFile + "\n",
                  1,
                  {}},
                 {"metadata file that is a directory",
                  {"-n", "proj", "-f", "{dir}"},
                  "",
                  "Could not read '{dir}': Is a directory\n",
                  1,
                  {}},
             });
}

TEST_F(CreateTools, NodeIsCreatedWithItsTypeNameAndMetadata) {
    start();
    dir().write("meta.xml", "<take n='1'/>");
    dir().write("empty.xml", "");
    // The group the tool inherits from the test. Asking for it changes nothing, so it must succeed
    // without the set-user-ID bit, in contrast to the group 4242 refused above.
    const std::string sameGroup = std::to_string(getegid());
    // Request fields are written as name, length and value with nothing between fields: "My
    // folder" has 9 bytes, giving "Displ 9 My folder". The metadata travels in double quotes which
    // its length includes: the file holds 13 bytes, so the field says 15. With -f but no -s the
    // stream is "XML". The refused creation uses up no number, so the row after it still gets n2.
    runTable(
        "vantle_create_node", kNodeUsage,
        {
            {"type and name",
             {"-n", "lib 1", "-t", "FOLDER", "-d", "My folder", "-h", "{host}"},
             "Created node 'n1:My folder'.\n",
             "",
             0,
             {"CreateNodeEx"},
             {"Parent 5 lib 1Displ 9 My folderType 1 0ExType 6 FOLDER"}},
            {"the default type and name, refused by the server",
             {"-n", "proj", "-h", "{host}"},
             "",
             "Unable to create node: Cannot create a NODE under 'proj'\n",
             1,
             {"CreateNodeEx"},
             {"Displ 4 nodeType 1 0ExType 4 NODE"}},
            {"metadata file in the default stream",
             {"-n", "lib 1", "-t", "FOLDER", "-d", "with meta", "-f", "{dir}/meta.xml", "-h",
              "{host}"},
             "Created node 'n2:with meta'.\n",
             "",
             0,
             {"CreateNodeEx"},
             {"Stream 3 XMLMeta 15 \"<take n='1'/>\""}},
            {"an empty metadata file still names its stream",
             {"-n", "lib 1", "-t", "FOLDER", "-s", "BLOB", "-f", "{dir}/empty.xml", "-h", "{host}"},
             "Created node 'n3:node'.\n",
             "",
             0,
             {"CreateNodeEx"},
             {"Stream 4 BLOB"}},
            {"the group it runs in already",
             {"-n", "lib 1", "-t", "FOLDER", "-g", sameGroup, "-h", "{host}"},
             "Created node 'n4:node'.\n",
             "",
             0,
             {"CreateNodeEx"}},
            {"the default host, found by discovery",
             {"-n", "lib 1", "-t", "REEL"},
             "Created node 'n5:node'.\n",
             "",
             0,
             {"CreateNodeEx"}},
        });
}

// A server that takes the metadata only after the creation: when it refuses the metadata,
// the node made without it goes again.
TEST_F(CreateTools, NodeWhoseMetadataIsRefusedIsRemovedAgain) {
    // With this version the client sends the metadata in a SetMetaData call of its own, where the
    // default server gets it inside CreateNodeEx. Only in this form can a node exist whose
    // metadata was refused.
    start({"--protocol-version", "2018.0.0.0"});
    dir().write("meta.xml", "<take/>");
    // The first row prints no "Created node" line, because the tool reports success only once the
    // metadata is stored. Its node was made and destroyed again, so n1 is spent and the second row
    // gets n2.
    runTable("vantle_create_node", kNodeUsage,
             {
                 {"metadata without a stream",
                  {"-n", "lib 1", "-t", "FOLDER", "-s", "", "-f", "{dir}/meta.xml", "-h", "{host}"},
                  "",
                  "Unable to create node: No metadata stream given\n",
                  1,
                  {"CreateNodeEx", "SetMetaData", "DestroyNode"},
                  {"DestroyNode n1:node"}},
                 {"metadata in a stream",
                  {"-n", "lib 1", "-t", "FOLDER", "-f", "{dir}/meta.xml", "-h", "{host}"},
                  "Created node 'n2:node'.\n",
                  "",
                  0,
                  {"CreateNodeEx", "SetMetaData"}},
             });
}

// ---- vantle_create_clip ----

TEST_F(CreateTools, ClipRefusesAScanFormatOrFilesItCannotUseBeforeAnyNetworkWork) {
    // A socket file: neither a directory of media nor a file that can be read.
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // The address is zeroed first, so the path copied into it below is followed by a zero byte and
    // ends where it should.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = dir().file("socket");
    // Strictly less, to keep one byte for the terminating zero. sun_path is short (108 bytes on
    // Linux), so a long temporary directory would make the test stop here rather than write past
    // the array.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    // Binding is what creates the file; nobody has to listen on it. Opening such a file fails with
    // ENXIO, whose text "No such device or address" the last row expects.
    ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Two rows pass "{host}" although no server runs: their message must be about the media and
    // not a refused connection, which proves that the media are looked at first. Only the bad scan
    // format is a usage error and shows the usage.
    runTable("vantle_create_clip", kClipUsage,
             {
                 {"unknown scan format",
                  {"-n", "lib 1", "-s", "interlaced"},
                  "{usage}",
                  "Invalid scan format specified.\n",
                  1,
                  {}},
                 {"unreadable metadata file",
                  {"-n", "lib 1", "-M", "{dir}/missing.xml"},
                  "",
                  std::string("Cannot read meta data file '{dir}/missing.xml': ") + kNoFile + "\n",
                  1,
                  {}},
                 {"media that are not there",
                  {"-n", "lib 1", "-l", "{dir}/missing", "-h", "{host}"},
                  "",
                  std::string("Unable to process '{dir}/missing': ") + kNoFile + "\n",
                  1,
                  {}},
                 {"media that are neither a directory nor a list",
                  {"-n", "lib 1", "-l", "{dir}/socket", "-h", "{host}"},
                  "",
                  "Unable to process '{dir}/socket': No such device or address\n",
                  1,
                  {}},
             });
    ::close(socket);
}

TEST_F(CreateTools, ClipGetsItsFormatAndItsFrames) {
    start();
    dir().write("meta.xml", "<xmp/>");
    // The format as the request holds it, 92 bytes long, which is the number in front of it in
    // "Fmt 92". A field with an empty value keeps its length and the blank: "meta 0 ", "cs 0 ".
    // Changing a default alters both this text and, if the length of a value changes, that number.
    const std::string defaultFormat =
        "w 3 720h 3 486bpp 2 24nch 1 3sz 1 0asp 1 1rate 2 30fmt 3 rgbscan 1 0metag 4 nonemeta 0 "
        "cs 0 ";
    // The metadata tag decides about the frames: with "none" or an empty tag the tool allocates
    // them, with "xmp" it sends no AllocateFramesEx even for -N 10. The scan format goes out as
    // its position in the usage list, from 0 for field1_odd to 4 for progressive, and its name is
    // accepted in capitals. The "Created" line is printed before the allocation, so it stays when
    // 200000 frames are refused and the clip is destroyed. That clip was n6, the clip refused
    // under "clip 1" takes no number, and the last row gets n7.
    runTable(
        "vantle_create_clip", kClipUsage,
        {
            {"the default format and one frame",
             {"-n", "lib 1", "-h", "{host}"},
             "Created clip node 'n1:node'.\nSuccessfully allocated 1 frames\n",
             "",
             0,
             {"CreateNodeEx", "AllocateFramesEx"},
             {"Displ 4 nodeType 1 1ExType 4 CLIPFmt 92 " + defaultFormat,
              "Node 7 n1:nodeNumFrames 1 1Fmt"}},
            {"ten frames",
             {"-n", "lib 1", "-N", "10", "-d", "ten", "-h", "{host}"},
             "Created clip node 'n2:ten'.\nSuccessfully allocated 10 frames\n",
             "",
             0,
             {"CreateNodeEx", "AllocateFramesEx"},
             {"NumFrames 2 10"}},
            {"every format option",
             {"-n", "lib 1",          "-x", "1920",   "-y", "1080",        "-c", "4",    "-b", "32",
              "-r", "23.976",         "-p", "1.5",    "-s", "PROGRESSIVE", "-f", "dpx",  "-m", "",
              "-M", "{dir}/meta.xml", "-C", "rec709", "-t", "CLIP",        "-d", "full", "-N", "2",
              "-h", "{host}"},
             "Created clip node 'n3:full'.\nSuccessfully allocated 2 frames\n",
             "",
             0,
             {"CreateNodeEx", "AllocateFramesEx"},
             {"w 4 1920h 4 1080bpp 2 32nch 1 4sz 1 0asp 3 1.5rate 6 23.976fmt 3 dpxscan 1 "
              "4metag 0 meta 6 <xmp/>cs 6 rec709"}},
            {"a metadata tag leaves the frames to the server",
             {"-n", "lib 1", "-m", "xmp", "-N", "10", "-h", "{host}"},
             "Created clip node 'n4:node'.\n",
             "",
             0,
             {"CreateNodeEx"},
             {"metag 3 xmp"}},
            {"no frames asked",
             {"-n", "lib 1", "-N", "0", "-h", "{host}"},
             "Created clip node 'n5:node'.\n",
             "",
             0,
             {"CreateNodeEx"}},
            {"frames the server refuses: the clip goes again",
             {"-n", "lib 1", "-N", "200000", "-h", "{host}"},
             "Created clip node 'n6:node'.\n",
             "Cannot allocate 200000 frames: Invalid frame count: 200000\n",
             1,
             {"CreateNodeEx", "AllocateFramesEx", "DestroyNode"},
             {"DestroyNode n6:node"}},
            {"a parent that takes no clip",
             {"-n", "clip 1", "-h", "{host}"},
             "",
             "Cannot create clip node: Cannot create a CLIP under 'clip 1'\n",
             1,
             {"CreateNodeEx"}},
            {"the default host, found by discovery",
             {"-n", "reel", "-N", "0"},
             "Created clip node 'n7:node'.\n",
             "",
             0,
             {"CreateNodeEx"}},
        });
}

// A directory gives its regular files in the order of their names, without hidden files
// and without anything of its subdirectories; a list file gives one path per line, blanks
// included.
TEST_F(CreateTools, ClipIsLinkedToTheMediaOfADirectoryOrAList) {
    start();
    const std::string media = dir().file("media");
    ASSERT_EQ(mkdir(media.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((media + "/sub").c_str(), 0755), 0);
    // Written in an order that is not that of the names, so that the tool has to sort. The hidden
    // file and the one in the subdirectory must both stay out of the result.
    for (const char* name : {"f10.dpx", "b 2.dpx", "a1.dpx", ".hidden", "sub/inner.dpx"})
        dir().write(std::string("media/") + name, "frame");
    // Links are judged by what they lead to: this one ends at a regular file and counts as a frame
    // under its own name, the next one ends at a directory and does not. The targets are relative
    // to the media directory.
    ASSERT_EQ(symlink("a1.dpx", (media + "/c.dpx").c_str()), 0);
    ASSERT_EQ(symlink("sub", (media + "/d").c_str()), 0);
    // A FIFO is not a regular file and must be left out. With it gone, four names remain, in this
    // order: "a1.dpx", "b 2.dpx", "c.dpx" and "f10.dpx".
    ASSERT_EQ(mkfifo((media + "/e.fifo").c_str(), 0600), 0);
    const std::string empty = dir().file("empty");
    ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
    // Three paths come from these lines. The carriage return at the end of the second is dropped,
    // the empty line and the one holding only blanks and a tab are skipped, and the last counts
    // though no newline follows it. A tab inside a path is kept and counts as one byte, so the
    // lengths are 10, 17 and 18, and the whole list has 2 + 13 + 20 + 21 = 56 bytes.
    dir().write("list", "/m/one.dpx\n/m/with blank.dpx\r\n\n  \t \n/m/three\tthree.dpx");

    // Linking takes the place of allocating: the first two rows send no AllocateFramesEx, although
    // one frame is the default. Only when the directory yields no files does -N apply again. The
    // listed files do not exist on this machine; the tool passes their paths on without opening
    // them.
    runTable("vantle_create_clip", kClipUsage,
             {
                 {"a directory",
                  {"-n", "lib 1", "-l", media, "-d", "linked", "-h", "{host}"},
                  "Created clip node 'n1:linked'.\nLink to 4 frames complete\n",
                  "",
                  0,
                  {"CreateNodeEx", "SetFramePathsEx"},
                  {pathsSent({media + "/a1.dpx", media + "/b 2.dpx", media + "/c.dpx",
                              media + "/f10.dpx"})}},
                 {"a list file",
                  {"-n", "lib 1", "-l", "{dir}/list", "-h", "{host}"},
                  "Created clip node 'n2:node'.\nLink to 3 frames complete\n",
                  "",
                  0,
                  {"CreateNodeEx", "SetFramePathsEx"},
                  // The request log writes the tab as the wire has it, "\t".
                  {"Paths 56 3 10 /m/one.dpx17 /m/with blank.dpx18 /m/three\\x5ctthree.dpx"}},
                 {"an empty directory: the frames are allocated instead",
                  {"-n", "lib 1", "-l", empty, "-N", "2", "-h", "{host}"},
                  "Created clip node 'n3:node'.\nSuccessfully allocated 2 frames\n",
                  "",
                  0,
                  {"CreateNodeEx", "AllocateFramesEx"}},
             });
}

// A server too old to link media: the clip made for them goes again.
TEST_F(CreateTools, ClipThatCannotBeLinkedIsRemovedAgain) {
    // A server of this version is sent CreateNode rather than CreateNodeEx.
    start({"--protocol-version", "2.5.0.0"});
    dir().write("list", "/m/one.dpx\n");
    // No request for linking appears among the methods: the client refuses by itself, from the
    // server's version, once the clip exists. The clip has therefore been announced already and
    // has to be destroyed.
    runTable("vantle_create_clip", kClipUsage,
             {
                 {"a list file",
                  {"-n", "lib 1", "-l", "{dir}/list", "-h", "{host}"},
                  "Created clip node 'n1:node'.\n",
                  "Cannot link to media: Server does not support linking to existing media "
                  "files.\n",
                  1,
                  {"CreateNode", "DestroyNode"},
                  {"DestroyNode n1:node"}},
             });
}

// A server of the plain clip format: a clip whose tags are empty reads back as it was made.
TEST_F(CreateTools, ClipWithEmptyTagsReadsBackFromAServerOfThePlainForm) {
    start({"--protocol-version", "2.5.0.0"});
    // The two clips stay on the server, as the second half of the test reads them by their IDs n1
    // and n2. -N 0 keeps allocation out of the picture, leaving CreateNode as the one request of
    // each row.
    runTable("vantle_create_clip", kClipUsage,
             {
                 {"an empty metadata tag",
                  {"-n", "lib 1", "-m", "", "-N", "0", "-h", "{host}"},
                  "Created clip node 'n1:node'.\n",
                  "",
                  0,
                  {"CreateNode"}},
                 {"an empty format tag",
                  {"-n", "lib 1", "-f", "", "-N", "0", "-h", "{host}"},
                  "Created clip node 'n2:node'.\n",
                  "",
                  0,
                  {"CreateNode"}},
             });
    // What both clips have in common; only the format tag and the metadata tag differ and are
    // written out below. The 8 bits per channel are derived from the 24 bits per pixel shared by 3
    // channels.
    const std::string fields =
        "Width 720\nHeight 486\nBitsPerPixel 24\nBitsPerChannel 8\nChannels 3\n"
        "BufferSize 0\nPixelRatio 1\nFrameRate 30\nScanFormat field1_odd\n";
    // These rows are GoldenCase values, not Golden ones, so the empty list before the methods is
    // the environment. An empty tag must come back empty and not as the default: n1 keeps "rgb"
    // but has no metadata tag, n2 has no format but keeps "none".
    check("vantle_get_clip_format",
          {
              {{"-h", "{host}", "-n", "n1:node"},
               "Format rgb\n" + fields + "MetaDataTag \nMetaDataStream \n",
               "",
               0,
               {},
               {"GetClipFormat"}},
              {{"-h", "{host}", "-n", "n2:node"},
               "Format \n" + fields + "MetaDataTag none\nMetaDataStream \n",
               "",
               0,
               {},
               {"GetClipFormat"}},
          });
}

// ---- vantle_create_audio ----

TEST_F(CreateTools, AudioRefusesAMetadataFileItCannotReadBeforeAnyNetworkWork) {
    // The parent is one that would take the audio node, so the metadata file is the only reason to
    // fail. The message is worded as in the clip tool, not as in the node tool.
    runTable("vantle_create_audio", kAudioUsage,
             {
                 {"unreadable metadata file",
                  {"-n", "clip 1", "-M", "{dir}/missing.xml"},
                  "",
                  std::string("Cannot read meta data file '{dir}/missing.xml': ") + kNoFile + "\n",
                  1,
                  {}},
             });
}

TEST_F(CreateTools, AudioNodeGetsItsFormatAndItsMedia) {
    start();
    dir().write("meta.xml", "<bwf/>");
    // Audio is described with the fields of an image format: the width is the number of samples,
    // the height is 1, and the bits per pixel are the bits per sample. With the defaults that
    // makes 106 bytes. Unlike a clip, the node gets no AllocateFramesEx, although 48000 samples
    // are the default; the count is only part of the format. A file given with -p is sent as a
    // list of one path, and need not exist on this machine.
    runTable(
        "vantle_create_audio", kAudioUsage,
        {
            {"the default format, no media",
             {"-n", "clip 1", "-h", "{host}"},
             "Created audio node 'n1:node'.\n",
             "",
             0,
             {"CreateNodeEx"},
             {"Displ 4 nodeType 1 1ExType 11 AUDIOSTREAMFmt 106 w 5 48000h 1 1bpp 2 16nch 1 1sz 1 "
              "0asp 1 1rate 5 48000fmt 13 zkaudio_int16scan 1 0metag 4 nonemeta 0 cs 0 "}},
            {"every option and a media file",
             {"-n", "clip 1",
              "-N", "96000",
              "-b", "24",
              "-c", "2",
              "-r", "44100.5",
              "-f", "wav",
              "-m", "bwf",
              "-M", "{dir}/meta.xml",
              "-d", "Track",
              "-t", "AUDIOSTREAM",
              "-p", "/media/a track.wav",
              "-h", "{host}"},
             "Created audio node 'n2:Track'.\nLink to media file '/media/a track.wav' complete.\n",
             "",
             0,
             {"CreateNodeEx", "SetFramePathsEx"},
             {"w 5 96000h 1 1bpp 2 24nch 1 2sz 1 0asp 1 1rate 7 44100.5fmt 3 wavscan 1 0metag 3 "
              "bwfmeta 6 <bwf/>",
              pathsSent({"/media/a track.wav"})}},
            {"a parent that takes no audio stream",
             {"-n", "lib 1", "-h", "{host}"},
             "",
             "Cannot create audio node: Cannot create a AUDIOSTREAM under 'lib 1'\n",
             1,
             {"CreateNodeEx"}},
            // Without the blank that once ended the default host text.
            {"the default host, found by discovery",
             {"-n", "clip 1"},
             "Created audio node 'n3:node'.\n",
             "",
             0,
             {"CreateNodeEx"}},
        });
}

TEST_F(CreateTools, AudioNodeThatCannotBeLinkedIsRemovedAgain) {
    start({"--protocol-version", "2.5.0.0"});
    // The row names its type and parent because the defaults do not fit: an AUDIOSTREAM is refused
    // under "lib 1", an AUDIO node is taken there. As with the clip, the creation is reported
    // before the link is tried, so the output keeps its line although the node is gone in the end.
    runTable("vantle_create_audio", kAudioUsage,
             {
                 {"a media file",
                  {"-n", "lib 1", "-t", "AUDIO", "-p", "/media/a.wav", "-h", "{host}"},
                  "Created audio node 'n1:node'.\n",
                  "Cannot link to media: Server does not support linking to existing media "
                  "files.\n",
                  1,
                  {"CreateNode", "DestroyNode"},
                  {"DestroyNode n1:node"}},
             });
}

// ---- every tool against a server that is down, slow or drops the connection ----

TEST_F(CreateTools, ServerThatIsDownSlowOrDropsTheConnectionIsAFailure) {
    // How each tool begins its message when the creation fails; the reason follows after a colon.
    // It is read with at(), which throws on an unknown name, so a tool added to kTools without an
    // entry here fails the test.
    const std::map<std::string, std::string> failures = {
        {"vantle_create_node", "Unable to create node"},
        {"vantle_create_clip", "Cannot create clip node"},
        {"vantle_create_audio", "Cannot create audio node"},
    };
    // One way for the server to fail, applied to all tools in turn. The reason is the part of the
    // message that does not depend on the tool.
    struct Fault {
        const char* what;
        std::vector<std::string> switches;  // none: no server
        std::string reason;
        std::vector<std::string> methods;
        std::vector<std::string> env;
    };
    // The slow server answers after 1500 ms while the call gives up after 300 ms, so the time-out
    // comes well before the answer. Its request did arrive and is expected among the methods. With
    // no server, or one that drops the connection at once, no node request is recorded.
    const Fault faults[] = {
        {"down", {}, "Connection refused", {}, {}},
        {"slow",
         {"--reply-delay-ms", "1500", "--delay-method", "CreateNodeEx"},
         "No reply to CreateNodeEx within 300 ms: Connection timed out",
         {"CreateNodeEx"},
         {"VANTLE_DEFAULT_CALL_TIMEOUT_MS=300"}},
        {"dropping", {"--drop-after", "0"}, "Connection reset by peer", {}, {}},
    };
    for (const CreationTool& t : kTools) {
        for (const Fault& fault : faults) {
            // Without a server "{host}" becomes a port where nothing listens, which gives the
            // refused connection the first fault expects.
            if (fault.switches.empty())
                withoutServer();
            else
                start(fault.switches);
            expectGolden(t.name, *t.usage,
                         {fault.what,
                          {"-n", t.parent, "-h", "{host}"},
                          "",
                          failures.at(t.name) + ": " + fault.reason + "\n",
                          1,
                          fault.methods,
                          {},
                          fault.env});
        }
    }
}

// ---- vantle_create_node installed set-user-ID root ----

constexpr int kNobody = 65534;
// Must agree with the number of "media" in the group file written below, since the test compares
// it with what the kernel reports for the running tool.
constexpr int kMedia = 4000;  // a group of nobody's in the test's group database

// Runs vantle_create_node as a set-user-ID root program that nobody started: real user
// nobody, effective and saved user root, nobody's group and groups; with user and group
// databases in which nobody is a member of "media" but not of "staff". Only root can set
// that up, in a child of its own.
class SetUserIdCreateNode : public CreateTools {
protected:
    // Skipping or failing here also keeps the test body from running, so the bodies can count on
    // being root and on the three database files being in place.
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "playing a set-user-ID root program started by another user needs root";
        // nobody must reach the files of the test.
        ASSERT_EQ(chmod(dir().path().c_str(), 0755), 0);
        dir().write("passwd",
                    "root:x:0:0:root:/root:/bin/sh\n"
                    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n");
        // Membership comes in two forms: "nogroup" is nobody's primary group through the passwd
        // entry, "media" names nobody in its member list. "staff" exists but has no members, so a
        // request for it passes the name lookup and fails on membership.
        dir().write("group", "root:x:0:\nnogroup:x:65534:\nmedia:x:4000:nobody\nstaff:x:4001:\n");
        // Restricts lookups to the two files, so that no other source of users and groups on the
        // machine can change the result.
        dir().write("nsswitch.conf", "passwd: files\ngroup: files\n");
    }

    // The run, with the child's process ID written to "{dir}/pid" before the tool starts.
    ChildResult run(const std::vector<std::string>& args) {
        // Expects host() to be settled, so the server must have been started before. The
        // placeholders are filled in here because this path does not go through checkCase.
        std::vector<std::string> argv = {toolPath("vantle_create_node")};
        for (const std::string& arg : args)
            argv.push_back(expand(arg, {{"host", host()}, {"dir", dir().path()}}));
        std::vector<std::string> environment =
            changedEnvironment({"ZK_NETWORK_CFG_FILE=" + dir().file("network.cfg")});
        // The pointers lead into the strings of argv and environment, so both vectors must stay
        // alive and unchanged until the child has called execve.
        std::vector<char*> argvp = execPointers(argv);
        std::vector<char*> envp = execPointers(environment);
        const std::string pidFile = dir().file("pid");
        const std::string passwd = dir().file("passwd");
        const std::string group = dir().file("group");
        const std::string nsswitch = dir().file("nsswitch.conf");
        return runInChild([&] {
            // A mount namespace of its own, so that the replaced files under /etc are seen by this
            // child alone and vanish with it. The numbers 90 to 93 name the stage that failed and
            // cannot be mistaken for the tool's own 0 or 1.
            CHILD_CHECK(unshare(CLONE_NEWNS) == 0, 90);
            // Must come before the bind mounts. Where the root mount is shared, as is common, the
            // new namespace would otherwise pass them back and replace /etc/passwd for the whole
            // machine.
            CHILD_CHECK(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, 90);
            CHILD_CHECK(mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0, 90);
            CHILD_CHECK(mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) == 0, 90);
            CHILD_CHECK(
                mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) == 0, 90);
            // "media" is left out of the process's groups on purpose: the tool can then learn of
            // the membership only from the group database.
            const gid_t groups[] = {kNobody};
            CHILD_CHECK(setgroups(1, groups) == 0, 91);
            CHILD_CHECK(setresgid(kNobody, kNobody, kNobody) == 0, 91);
            // The order of the arguments is real, effective, saved. As the effective user is still
            // root, the kernel gives the program root's capabilities across execve, and the tool
            // has something to give up.
            CHILD_CHECK(setresuid(kNobody, 0, 0) == 0, 91);
            // execve keeps the process ID, so the number written here is that of the tool. The
            // file is truncated each time, because one test runs the tool more than once.
            const std::string pid = std::to_string(getpid());
            const int fd = open(pidFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            CHILD_CHECK(
                fd >= 0 && write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size()),
                92);
            close(fd);
            // Returns only when it fails; the 93 below then reports that the tool was never
            // started.
            execve(argvp[0], argvp.data(), envp.data());
            return 93;
        });
    }

    // The lines of /proc/<pid>/status that tell the identity and the capabilities.
    static std::map<std::string, std::string> identity(const std::string& pid) {
        std::map<std::string, std::string> found;
        std::istringstream in(TempDir::read("/proc/" + pid + "/status"));
        std::string line;
        while (std::getline(in, line)) {
            // The value is kept exactly as it follows the colon, leading tab included, and the
            // expected texts are written the same way. rfind with position 0 tests for a prefix,
            // which takes in all the capability lines without naming them.
            const std::string key = line.substr(0, line.find(':'));
            if (key == "Uid" || key == "Gid" || key == "Groups" || key.rfind("Cap", 0) == 0)
                found[key] = line.substr(line.find(':') + 1);
        }
        return found;
    }

    // The user and group names of the logins the server received.
    std::vector<std::string> logins() {
        std::vector<std::string> names;
        for (const LoggedRequest& request : server().requests()) {
            if (request.method() != "_login")
                continue;
            // Cuts out the part from the user name up to the field after the group, for example
            // "StrUserName 6 nobodyStrGroupName 5 media". The login line must hold StrUserName:
            // without it the position is npos and substr throws.
            const size_t at = request.line.find("StrUserName");
            names.push_back(request.line.substr(at, request.line.find("IntUmask") - at));
        }
        return names;
    }
};

// Seen while the server holds back its answer to the creation: the tool is its real user
// everywhere, in the group asked for when there was one, with no capability left.
TEST_F(SetUserIdCreateNode, BecomesItsUserInTheGroupAskedForWithNoCapabilityLeft) {
    if (kMacOSXBodies)
        GTEST_SKIP() << "the group is kept through a Linux capability, looked at in /proc";
    dir().write("meta.xml", "<take/>");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int group;
        std::string login;
    } cases[] = {
        {"another group", {"-g", "media"}, kMedia, "StrUserName 6 nobodyStrGroupName 5 media"},
        {"no group", {}, kNobody, "StrUserName 6 nobodyStrGroupName 7 nogroup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The answer waits until the tool has been looked at (well within the call's
        // time-out), however late the look comes.
        start({"--reply-delay-ms", "30000", "--delay-method", "CreateNodeEx"});
        // The metadata file is part of both cases although identity is what they test, so that the
        // tool also has to read a file on its way to the request.
        std::vector<std::string> args = {"-n", "lib 1",          "-t", "FOLDER",
                                         "-f", "{dir}/meta.xml", "-h", "{host}"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::map<std::string, std::string> seen;
        // A second thread is needed because run() returns only when the tool has ended, and the
        // tool is waiting for the answer this thread releases. Once CreateNodeEx has arrived the
        // process ID file is sure to be there, as it is written before the tool starts.
        std::thread watcher([&] {
            if (server().waitForRequests([](const std::vector<LoggedRequest>& requests) {
                    for (const LoggedRequest& request : requests)
                        if (request.method() == "CreateNodeEx")
                            return true;
                    return false;
                }))
                seen = identity(TempDir::read(dir().file("pid")));
            // Sent whether or not the request was seen, so that the tool does not sit out the 30
            // seconds. If the request never came, seen stays empty and the comparison below fails.
            server().sendLateReplies();
        });
        const ChildResult result = run(args);
        // Joining first makes it certain that the other thread has finished writing seen before it
        // is read here.
        watcher.join();
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, "Created node 'n1:node'.\n");
        EXPECT_EQ(result.exitCode(), 0);
        seen.erase("CapBnd");  // what the system allows at most, whoever runs the tool
        // The four numbers are the real, effective, saved and file system user. The saved one
        // matters as much as the others: had it stayed 0, the tool could become root again.
        const std::string user = "\t65534\t65534\t65534\t65534";
        const std::string group = "\t" + std::to_string(c.group);
        const std::string none = "\t0000000000000000";
        // The group asked for becomes the process's group in all four places, while the
        // supplementary list remains 65534 alone in both cases. The blank after that number is how
        // /proc writes the list. An empty permitted set means that no capability can be switched
        // on again.
        EXPECT_EQ(seen, (std::map<std::string, std::string>{{"Uid", user},
                                                            {"Gid", group + group + group + group},
                                                            {"Groups", "\t65534 "},
                                                            {"CapInh", none},
                                                            {"CapPrm", none},
                                                            {"CapEff", none},
                                                            {"CapAmb", none}}));
        for (const std::string& login : logins())
            EXPECT_EQ(login, c.login);
        // One request is enough here: the default server takes the metadata with the creation.
        EXPECT_EQ(newMethods(), (std::vector<std::string>{"CreateNodeEx"}));
    }
}

TEST_F(SetUserIdCreateNode, RefusesWhatItsUserMayNotDo) {
    start();
    dir().write("secret.xml", "<root only/>");
    // The test runs as root, so root owns the file, and mode 0600 shuts nobody out. The refusal
    // therefore shows that the tool opens the file as its real user, after giving up root.
    ASSERT_EQ(chmod(dir().file("secret.xml").c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string err;
        std::string out;  // the warning of the group switch
    } cases[] = {
        {"a metadata file only root may read",
         {"-f", "{dir}/secret.xml"},
         "Could not read '" + dir().file("secret.xml") + "': Permission denied\n",
         ""},
        {"a group the user is not in",
         {"-g", "staff"},
         "Effective group unchanged\n",
         "Cannot change group: user 65534 is not a member of group 4001\n"},
    };
    // The texts are compared directly, without placeholders, which is why the path in the first
    // message was built with dir().file().
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"-n", "lib 1", "-t", "FOLDER", "-h", "{host}"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ChildResult result = run(args);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.exitCode(), 1);
        // Neither a node request nor a login may have reached the server, although one is running
        // and "{host}" points to it: both refusals come before the tool connects.
        EXPECT_EQ(newMethods(), std::vector<std::string>{});
        EXPECT_EQ(logins(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace Vantle::test

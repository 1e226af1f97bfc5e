/*
 * Runs the vantle_rw_frame and vantle_rw_file tools against a test server and checks what a user
 * of them would see: standard output, standard error, exit status, the local files left behind,
 * and the requests that reached the server. A test that needs a server starts it first, sets up
 * clips or files, runs a tool, then compares the results. A shared fixture remembers how far the
 * request log has been read, so setup traffic has to be read off before the run whose requests are
 * to be checked.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "RunningTool.h"
#include "ServerCall.h"
#include "ToolTestSupport.h"
#include "Vantle/VantleClipFormat.h"
#include "rcAttrStream.h"
#include "types/VantleClipFormatCodec.h"

namespace Vantle::test {
namespace {

// The fixture's clip with frames (fr_1, fr_2, fr_3) and the one without.
const char* const kClip = "clip 1";
// The id is clip"2\x: its quote and backslash have to come through the command line, the attribute
// stream and the printed lines unchanged.
const char* const kSecondClip = "clip\"2\\x";

// True for whatever stat can reach, links followed. A failed stat counts as absent, whatever the
// reason.
bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// `count` frames of `size` bytes, each byte telling its frame and place.
std::string frameBytes(int count, size_t size, char salt = 'a') {
    // A byte is salt + 7 * frame + place % 5. With 'a', frame 0 repeats a to e, frame 1 h to l and
    // frame 2 o to s. The step of 7 is wider than the 5 values in a frame, so neighbouring frames
    // share no byte and a swapped or shifted frame shows up in a comparison.
    std::string bytes;
    for (int f = 0; f < count; ++f)
        for (size_t i = 0; i < size; ++i)
            bytes += static_cast<char>(salt + f * 7 + static_cast<int>(i % 5));
    return bytes;
}

// Base of both tools' fixtures. It adds the frame helpers and a mark in the server's request log
// to what ToolTest offers.
class FrameToolTest : public ToolTest {
protected:
    // The frame-port requests since the last look: method, argument and size.
    std::vector<std::string> newFrameRequests() {
        // Works on one copy of the log, so the loop and the new mark below agree on where the log
        // ends even if requests arrive meanwhile.
        const std::vector<LoggedRequest> all = server().requests();
        std::vector<std::string> lines;
        for (size_t i = _seenFrames; i < all.size(); ++i) {
            // Requests of other channels are passed over here, yet they still count in the index
            // that is kept for the next look.
            if (all[i].channel != "frame")
                continue;
            // Keeps the first three words of the logged line and drops the rest. A word that is
            // missing stays empty, so a short line still gives a string with two spaces in it.
            std::istringstream in(all[i].line);
            std::string method, argument, size;
            in >> method >> argument >> size;
            lines.push_back(method + " " + argument + " " + size);
        }
        // The mark moves past requests of other channels too, so a second call with no traffic in
        // between returns an empty list.
        _seenFrames = all.size();
        return lines;
    }
    // Gives the second clip `count` frames of a format whose frames have `size` bytes.
    void giveSecondClipFrames(int count, unsigned long size) {
        // The format carries just the frame size. The tool later gets it back through
        // GetClipFormatEx when it is run without -S.
        VantleClipFormat format;
        format.setFrameBufferSize(size);
        rcAttrStream params;
        params.addStringValue("Node", kSecondClip);
        params.addStringValue("NumFrames", std::to_string(count).c_str());
        params.addStringValue("Fmt", clipFormatToAttrStream(format).c_str());
        // Goes straight to the node port instead of through a tool, so it adds frames without
        // depending on the programs under test.
        const std::string reply =
            callServer(server().nodePort(), "AllocateFramesEx", params.c_str());
        // A failed ASSERT returns from this helper only. The test is marked as failed but its
        // remaining lines still run, so later failures may merely follow from this one.
        ASSERT_EQ(reply.find("error"), std::string::npos) << reply;
    }
    // Writes the frames of `bytes` (16 bytes each) into the clip through the tool.
    void writeFrames(const std::string& clip, const std::string& bytes) {
        // The tool is given in.raw but opens in_0.raw, because it puts the clip's place in the
        // list before the extension. One clip is passed, so the place is 0. A second call
        // overwrites the same file.
        dir().write("in_0.raw", bytes);
        const ToolRun run = tool("vantle_rw_frame", {"-h", host(), "-n", clip, "-i", "-1", "-w",
                                                     "-S", "16", "-f", dir().file("in.raw")});
        ASSERT_EQ(run.status, 0) << run.err;
        // Both results are dropped on purpose: the calls move the marks past this setup, so that
        // the test's next look shows only its own requests.
        newFrameRequests();
        newMethods();
    }

private:
    // Index into the whole log, not a count of frame requests. It starts at 0, so the first look
    // covers everything since the server started.
    size_t _seenFrames = 0;
};

// ---- vantle_rw_frame ----

const std::vector<std::string> kRwFrameUsage = {
    "  -n <clip node id>[,clip node id][,...]",
    "  -f <frame file (default = ./frame_#.format>",
    "  -s skip file IO (default = false)",
    "  -i <zero-based frame index, -1 for all frames> (default = 0)",
    "  -w write frame (default = read)",
    "  -h <host name or IP address> (default = localhost)",
    "  -r disable read ahead (default = enabled)"};

// Adds nothing to the base; it gives these tests a suite name of their own.
class RwFrameTool : public FrameToolTest {};

// No server is started, so these command lines have to be turned down while the arguments are
// being read.
TEST_F(RwFrameTool, UsageErrorsPrintTheUsageAndExitWithOne) {
    // Messages about an unknown option or a missing argument begin with the path the tool was
    // started by, so the expected text is built from it.
    const std::string program = toolPath("vantle_rw_frame");
    // The numbers sit at the edges of what fits: 2147483648 is one more than a 32-bit int holds,
    // and 4294967297 is 2^32 + 1, which would pass for 1 if it were cut to 32 bits. Trailing
    // letters as in 1x and an empty text are no numbers either, and an empty node id counts as
    // none given.
    const struct {
        std::vector<std::string> args;
        std::string err;  // its start
    } cases[] = {
        {{}, "Node Id not specified.\n"},
        {{"-n", ""}, "Node Id not specified.\n"},
        {{"-w", "-i", "2"}, "Node Id not specified.\n"},
        {{"-x", "-n", kClip}, program + ": invalid option -- 'x'\n"},
        {{"-n", kClip, "-i"}, program + ": option requires an argument -- 'i'\n"},
        {{"-n", kClip, "-i", "two"}, "Invalid number for -i: 'two'\n"},
        {{"-n", kClip, "-i", "1x"}, "Invalid number for -i: '1x'\n"},
        {{"-n", kClip, "-i", "2147483648"}, "Invalid number for -i: '2147483648'\n"},
        // -1 is every frame; below it no index means anything.
        {{"-n", kClip, "-i", "-2"}, "Invalid number for -i: '-2'\n"},
        {{"-n", kClip, "-i", "-2147483648"}, "Invalid number for -i: '-2147483648'\n"},
        {{"-n", kClip, "-S", "-16"}, "Invalid number for -S: '-16'\n"},
        {{"-n", kClip, "-S", ""}, "Invalid number for -S: ''\n"},
        {{"-n", kClip, "-S", "4294967297"}, "Invalid number for -S: '4294967297'\n"},
    };
    for (const auto& c : cases) {
        const ToolRun run = tool("vantle_rw_frame", c.args);
        // Standard error is compared whole: one message and nothing after it. The usage goes to
        // standard output even though the run fails.
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, usage("vantle_rw_frame", kRwFrameUsage));
        EXPECT_EQ(run.status, 1);
    }
}

// The round trip: three frames go from one local file to the server, and a second run brings them
// back into another file.
TEST_F(RwFrameTool, WritesFramesFromTheFileAndReadsThemBack) {
    startServer();
    // 48 bytes, the three frames back to back in a single file. With -i -1 the tool takes 16 bytes
    // for each frame in turn.
    const std::string bytes = frameBytes(3, 16);
    dir().write("in_0.raw", bytes);
    ToolRun run = tool("vantle_rw_frame", {"-h", host(), "-n", kClip, "-i", "-1", "-w", "-S", "16",
                                           "-f", dir().file("in.raw")});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out,
              "Frame 0 of clip clip 1 successfully written.\n"
              "Frame 1 of clip clip 1 successfully written.\n"
              "Frame 2 of clip clip 1 successfully written.\n");
    EXPECT_EQ(run.status, 0);
    // One request per frame, in clip order, with the size that was given by -S.
    EXPECT_EQ(newFrameRequests(),
              (std::vector<std::string>{"WriteFrame fr_1 16", "WriteFrame fr_2 16",
                                        "WriteFrame fr_3 16"}));

    run = tool("vantle_rw_frame",
               {"-h", host(), "-n", kClip, "-i", "-1", "-S", "16", "-f", dir().file("out.raw")});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out,
              "Frame 0 of clip clip 1 successfully read.\n"
              "Frame 1 of clip clip 1 successfully read.\n"
              "Frame 2 of clip clip 1 successfully read.\n");
    EXPECT_EQ(run.status, 0);
    // The frames read are appended to one file per clip, so the three reads add up to the same 48
    // bytes.
    EXPECT_EQ(TempDir::read(dir().file("out_0.raw")), bytes);
}

TEST_F(RwFrameTool, OneIndexMovesThatFrameOfEveryClipThatHasIt) {
    startServer();
    // The second clip gets a single frame, so index 0 exists in both clips and index 2 only in the
    // first.
    giveSecondClipFrames(1, 16);
    const struct {
        std::string index;
        std::string out;
    } cases[] = {
        {"0",
         "Frame 0 of clip clip 1 successfully written.\n"
         "Frame 0 of clip clip\"2\\x successfully written.\n"},
        {"2", "Frame 2 of clip clip 1 successfully written.\n"},
    };
    for (const auto& c : cases) {
        // A clip too short for the index is passed over without a message and the status stays 0.
        // With -s no input file has to exist.
        const ToolRun run =
            tool("vantle_rw_frame", {"-h", host(), "-n", std::string(kClip) + "," + kSecondClip,
                                     "-i", c.index, "-w", "-S", "16", "-s"});
        EXPECT_EQ(run.err, "") << c.index;
        EXPECT_EQ(run.out, c.out) << c.index;
        EXPECT_EQ(run.status, 0) << c.index;
    }
}

// An index beyond the frames of every clip is nothing to move: a failure that says so,
// before anything is moved or any file made.
TEST_F(RwFrameTool, AnIndexBeyondEveryClipIsAFailureAndLeavesNoFile) {
    startServer();
    giveSecondClipFrames(1, 16);
    // Listed after the setup, so whatever that put in the directory is in both lists and only a
    // file made by the tool would make them differ.
    const std::vector<std::string> files = dir().names();
    // Indices start at 0, so 3 is already out of range for a clip of 3 frames. With several clips
    // the message gives the largest frame count among them, here 3 and not the second clip's 1.
    const struct {
        std::string clips;
        std::string index;
        bool write;
        std::string err;
    } cases[] = {
        {kClip, "99", false,
         "Error: Frame index 99 is out of range: clip 'clip 1' has 3 frames\n\n"},
        {kClip, "3", true, "Error: Frame index 3 is out of range: clip 'clip 1' has 3 frames\n\n"},
        {std::string(kClip) + "," + kSecondClip, "3", false,
         "Error: Frame index 3 is out of range: none of the 2 clips has more than 3 frames\n\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-h", host(), "-n",    c.clips, "-S",
                                         "16", "-i",   c.index, "-f",    dir().file("x.raw")};
        // Skipping file IO keeps a missing input file from being the reason for the failure; only
        // the index is left to complain about.
        if (c.write)
            args.insert(args.end(), {"-w", "-s"});
        const ToolRun run = tool("vantle_rw_frame", args);
        EXPECT_EQ(run.err, c.err) << c.clips;
        EXPECT_EQ(run.out, "") << c.clips;
        EXPECT_EQ(run.status, 1) << c.clips;
    }
    // This is the first look at the log in this test, so it shows that none of the three runs sent
    // a frame request.
    EXPECT_EQ(newFrameRequests(), std::vector<std::string>{});
    EXPECT_EQ(dir().names(), files);
}

// The files of a read take the place of the old ones only once every frame has come: a run
// that fails on a later clip, or half-way, leaves them as they were and no file of its own.
TEST_F(RwFrameTool, LocalFilesAreReplacedOnlyOnceEveryFrameHasCome) {
    startServer();
    const std::string frames = frameBytes(3, 16);
    // Gives the first clip frames that can be read, so that the second failure below comes after
    // one good read.
    writeFrames(kClip, frames);
    // The second clip's frame, given by count, holds nothing the server could send.
    giveSecondClipFrames(1, 16);
    // The numbers 0 and 1 are the places of the clips in the list, so these are the two files a
    // read of both clips into keep.raw would replace.
    dir().write("keep_0.raw", "the old first file");
    dir().write("keep_1.raw", "the old second file");
    // Taken with the old files in place: a new file left over from a failed run would add a name
    // to the list.
    const std::vector<std::string> files = dir().names();
    const std::string both = std::string(kClip) + "," + kSecondClip;
    // The first case fails while frame counts are looked up, before a frame is read, so its output
    // is empty. In the second, frame 0 of the first clip arrives and frame 0 of the second clip
    // fails, which leaves exactly one line.
    const struct {
        std::string name;
        std::vector<std::string> args;
        std::string out;
        std::string err;  // its start
    } failures[] = {
        {"a later clip unknown",
         {"-n", std::string(kClip) + ",nope", "-i", "0"},
         "",
         "Error: Unable to get number of frames for node 'nope': Unknown node: 'nope'\n\n"},
        {"a read that fails half-way",
         {"-n", both, "-i", "-1"},
         "Frame 0 of clip clip 1 successfully read.\n",
         "Error: Unable to read frame 0: "},
    };
    for (const auto& c : failures) {
        std::vector<std::string> args = {"-h", host(), "-S", "16", "-f", dir().file("keep.raw")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = tool("vantle_rw_frame", args);
        EXPECT_EQ(run.out, c.out) << c.name;
        // Only the start is compared, because the text that follows in the second case is not
        // fixed here. The full text is added to the failure message.
        EXPECT_EQ(run.err.substr(0, c.err.size()), c.err) << c.name << ": " << run.err;
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_EQ(TempDir::read(dir().file("keep_0.raw")), "the old first file") << c.name;
        EXPECT_EQ(TempDir::read(dir().file("keep_1.raw")), "the old second file") << c.name;
        EXPECT_EQ(dir().names(), files) << c.name;
    }

    // The same target with a good read. The first file is now replaced by the 48 bytes, and the
    // list of names stays the same because the new content took over the old name.
    const ToolRun run = tool("vantle_rw_frame", {"-h", host(), "-n", kClip, "-i", "-1", "-S", "16",
                                                 "-f", dir().file("keep.raw")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(TempDir::read(dir().file("keep_0.raw")), frames);
    EXPECT_EQ(dir().names(), files);
}

TEST_F(RwFrameTool, AllFramesOfSeveralClipsInterleaveAndEachClipHasItsOwnFile) {
    startServer();
    const std::string first = frameBytes(3, 16, 'a');
    writeFrames(kClip, first);
    giveSecondClipFrames(2, 16);
    const std::string second = frameBytes(2, 16, 'A');
    dir().write("two_1.raw", second);
    // The empty entry before the comma is dropped, so the clip has place 0 and not 1. The tool
    // therefore looks for two_1_0.raw, and the existing two_1.raw does not help.
    ToolRun run = tool("vantle_rw_frame", {"-h", host(), "-n", std::string(",") + kSecondClip, "-i",
                                           "-1", "-w", "-S", "16", "-f", dir().file("two_1.raw")});
    ASSERT_EQ(run.status, 1) << "the one clip of the list is clip 0";
    EXPECT_EQ(run.err, "Error: Unable to open '" + dir().file("two_1_0.raw") +
                           "': No such file or directory\n\n");
    dir().write("two_0.raw", second);
    // Empty entries before and after the clip are dropped as well, so the number is again 0 and
    // two_0.raw is the file that is read.
    run = tool("vantle_rw_frame", {"-h", host(), "-n", std::string(",,") + kSecondClip + ",", "-i",
                                   "-1", "-w", "-S", "16", "-f", dir().file("two.raw")});
    ASSERT_EQ(run.status, 0) << run.err;
    newFrameRequests();

    // Goes by frame first and by clip second. The clips have 3 and 2 frames, so the last round
    // holds a line for the first clip only.
    run = tool("vantle_rw_frame", {"-h", host(), "-n", std::string(kClip) + "," + kSecondClip, "-i",
                                   "-1", "-S", "16", "-f", dir().file("both.raw")});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out,
              "Frame 0 of clip clip 1 successfully read.\n"
              "Frame 0 of clip clip\"2\\x successfully read.\n"
              "Frame 1 of clip clip 1 successfully read.\n"
              "Frame 1 of clip clip\"2\\x successfully read.\n"
              "Frame 2 of clip clip 1 successfully read.\n");
    EXPECT_EQ(run.status, 0);
    // Although the reads interleave, each file holds the frames of one clip in order: 48 bytes for
    // the first and 32 for the second.
    EXPECT_EQ(TempDir::read(dir().file("both_0.raw")), first);
    EXPECT_EQ(TempDir::read(dir().file("both_1.raw")), second);
}

TEST_F(RwFrameTool, TheBufferIsTheClipFormatsUnlessSizeIsGiven) {
    startServer();
    // 24 differs from the 16 used in the other tests and from the 40 used below, so the size in a
    // request tells where it came from.
    giveSecondClipFrames(1, 24);
    dir().write("f_0.raw", frameBytes(1, 24));
    ToolRun run =
        tool("vantle_rw_frame", {"-h", host(), "-n", kSecondClip, "-w", "-f", dir().file("f.raw")});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    // Without -S the tool has to ask the server for the clip's format, and the 24 set there is the
    // size in the write request. The frame is fr_4 because the first clip already has fr_1 to
    // fr_3.
    const std::vector<std::string> withFormat = newMethods();
    EXPECT_NE(std::find(withFormat.begin(), withFormat.end(), "GetClipFormatEx"), withFormat.end());
    EXPECT_EQ(newFrameRequests(), std::vector<std::string>{"WriteFrame fr_4 24"});

    run = tool("vantle_rw_frame",
               {"-h", host(), "-n", kSecondClip, "-S", "40", "-f", dir().file("g.raw")});
    EXPECT_EQ(run.status, 0) << run.err;
    // With -S the size is known, so the format is not asked for. These are the methods since the
    // look above, which already took the first run's call.
    const std::vector<std::string> withSize = newMethods();
    EXPECT_EQ(std::find(withSize.begin(), withSize.end(), "GetClipFormatEx"), withSize.end());
    // The buffer of 40 bytes is written whole: the frame fills 24 of them and the other 16 are
    // zeros.
    EXPECT_EQ(TempDir::read(dir().file("g_0.raw")), frameBytes(1, 24) + std::string(16, '\0'));
}

TEST_F(RwFrameTool, FileNamesComeFromTheFramePathAndItsExtension) {
    startServer();
    writeFrames(kClip, frameBytes(3, 16));
    // The number goes before the extension. That starts at the last dot in shot.v2.dpx, but
    // .tar.pxz is taken as one extension. A path without an extension still gets the dot, hence
    // "frames_0.".
    const struct {
        std::string path;
        std::string written;
    } cases[] = {
        {"frames", "frames_0."},
        {"take.tar.pxz", "take_0.tar.pxz"},
        {"shot.v2.dpx", "shot.v2_0.dpx"},
    };
    for (const auto& c : cases) {
        // No -i is given, so only frame 0 is read and the file has to hold the first 16 bytes of
        // what was written.
        const ToolRun run = tool("vantle_rw_frame",
                                 {"-h", host(), "-n", kClip, "-S", "16", "-f", dir().file(c.path)});
        EXPECT_EQ(run.status, 0) << c.path << ": " << run.err;
        EXPECT_EQ(TempDir::read(dir().file(c.written)), frameBytes(1, 16)) << c.path;
    }
}

TEST_F(RwFrameTool, SkippingFilesStillMovesEveryFrame) {
    startServer();
    writeFrames(kClip, frameBytes(3, 16));
    // With -r the log holds only the reads themselves, so the exact list can be compared below.
    ToolRun run = tool("vantle_rw_frame", {"-h", host(), "-n", kClip, "-i", "-1", "-s", "-r", "-S",
                                           "16", "-f", dir().file("none.raw")});
    EXPECT_EQ(run.status, 0) << run.err;
    // Compares lengths, not texts. The three lines differ only in one digit, so they are equally
    // long.
    EXPECT_EQ(run.out.size(),
              3 * std::string("Frame 0 of clip clip 1 successfully read.\n").size());
    EXPECT_EQ(
        newFrameRequests(),
        (std::vector<std::string>{"ReadFrame fr_1 16", "ReadFrame fr_2 16", "ReadFrame fr_3 16"}));
    EXPECT_FALSE(exists(dir().file("none_0.raw")));

    // Writing without files sends the buffer as it is: zeros.
    run = tool("vantle_rw_frame", {"-h", host(), "-n", kClip, "-i", "1", "-w", "-s", "-S", "16"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(newFrameRequests(), std::vector<std::string>{"WriteFrame fr_2 16"});
}

TEST_F(RwFrameTool, ReadAheadIsAnnouncedUnlessDisabled) {
    startServer();
    writeFrames(kClip, frameBytes(3, 16));
    // Index 1 is fr_2. The announcements begin with the wanted frame itself and come before its
    // read, so two are expected in front of ReadFrame.
    ToolRun run = tool("vantle_rw_frame", {"-h", host(), "-n", kClip, "-i", "1", "-s", "-S", "16"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The server reads 4 ahead; the clip ends after fr_3.
    EXPECT_EQ(newFrameRequests(),
              (std::vector<std::string>{"ReadAheadRedirect fr_2 16", "ReadAheadRedirect fr_3 16",
                                        "ReadFrame fr_2 16"}));
    // The same read with -r: the announcements are gone and the read is unchanged.
    run = tool("vantle_rw_frame", {"-h", host(), "-n", kClip, "-i", "1", "-s", "-r", "-S", "16"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(newFrameRequests(), std::vector<std::string>{"ReadFrame fr_2 16"});
}

TEST_F(RwFrameTool, RequestParametersGoWithEveryReadAndAnUnreadableFileIsNamed) {
    startServer();
    writeFrames(kClip, frameBytes(3, 16));
    dir().write("params.txt", "Gamma 3 2.2");
    ToolRun run = tool("vantle_rw_frame", {"-h", host(), "-n", kClip, "-s", "-S", "16", "-p",
                                           dir().file("params.txt")});
    EXPECT_EQ(run.status, 0) << run.err;
    std::string reads;
    // Goes through the whole log itself, because newFrameRequests keeps just three words of a line
    // and would cut off the parameters.
    for (const LoggedRequest& request : server().requests())
        if (request.channel == "frame" && request.line.rfind("ReadFrameParams", 0) == 0)
            reads += request.line + "\n";
    // The text looked for ends in the four characters \x00, the way the logged line spells the
    // zero byte after the parameters.
    EXPECT_NE(reads.find("Gamma 3 2.2\\x00"), std::string::npos) << reads;

    const std::string missing = dir().file("no-params.txt");
    // The run ends before a frame is reported, with the name of the missing file in the message.
    run = tool("vantle_rw_frame", {"-h", host(), "-n", kClip, "-p", missing});
    EXPECT_EQ(run.err, "Error: Unable to read request parameters file '" + missing +
                           "': No such file or directory\n\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, 1);
}

TEST_F(RwFrameTool, AShortLocalFileFailsTheWriteOfItsLastFrame) {
    startServer();
    // 24 bytes: frame 0 is complete and frame 1 has only 8 of its 16.
    dir().write("short_0.raw", frameBytes(1, 16) + "12345678");
    const ToolRun run = tool("vantle_rw_frame", {"-h", host(), "-n", kClip, "-i", "-1", "-w", "-S",
                                                 "16", "-f", dir().file("short.raw")});
    EXPECT_EQ(run.out, "Frame 0 of clip clip 1 successfully written.\n");
    EXPECT_EQ(run.err, "Error: Unable to read frame 1 from '" + dir().file("short_0.raw") +
                           "': the file ends after 8 of its 16 bytes\n\n");
    EXPECT_EQ(run.status, 1);
    // The half frame is not sent and frame 2 is not tried, so the server sees a single write.
    EXPECT_EQ(newFrameRequests(), std::vector<std::string>{"WriteFrame fr_1 16"});
}

TEST_F(RwFrameTool, AFullDiskFailsTheReadWhetherAWriteOrTheCloseFindsIt) {
    startServer();
    writeFrames(kClip, frameBytes(3, 16));
    // With 16 bytes the frame is reported as read, and the error comes at the close without a
    // frame number. With 65536 bytes the write itself fails, so there is no line for the frame and
    // the error names frame 0.
    const struct {
        std::string size;
        std::string out;
        std::string err;
    } cases[] = {
        // Small frames wait in the stream's buffer until the close.
        {"16", "Frame 0 of clip clip 1 successfully read.\n",
         "Error: Unable to write '" + dir().file("full_0.raw") + "': No space left on device\n\n"},
        {"65536", "",
         "Error: Unable to write frame 0 to '" + dir().file("full_0.raw") +
             "': No space left on device\n\n"},
    };
    // Writing to /dev/full fails with "No space left on device". The link stands under the
    // numbered name the tool will open, so it reaches the device through an ordinary-looking path.
    ASSERT_EQ(::symlink("/dev/full", dir().file("full_0.raw").c_str()), 0);
    // Both runs use the one link. A run that put a regular file in its place would leave the next
    // one without the full device.
    for (const auto& c : cases) {
        const ToolRun run = tool("vantle_rw_frame", {"-h", host(), "-n", kClip, "-S", c.size, "-f",
                                                     dir().file("full.raw")});
        EXPECT_EQ(run.out, c.out) << c.size;
        EXPECT_EQ(run.err, c.err) << c.size;
        EXPECT_EQ(run.status, 1) << c.size;
    }
}

TEST_F(RwFrameTool, FailuresEndWithTheErrorAndStatusOne) {
    // The -S switch decides which request fails first: without it an unknown clip fails at the
    // format, with it at the number of frames. The slow case delays the reply by 5000 ms against a
    // call timeout of 300 ms, so the tool has to give up by itself.
    const struct {
        std::string name;
        bool serverRuns;
        std::vector<std::string> switches;
        std::vector<std::string> args;  // after -h
        std::vector<std::string> env;
        std::string out;
        std::string err;  // its start
    } cases[] = {
        {"no clip in the list",
         true,
         {},
         {"-n", ",,,"},
         {},
         "",
         "Error: Must specify at least one clip node ID.\n"},
        {"an unknown clip",
         true,
         {},
         {"-n", "nope"},
         {},
         "",
         "Error: Unable to get clip format for node 'nope': Unknown node: 'nope'\n\n"},
        {"an unknown clip with a size",
         true,
         {},
         {"-n", "nope", "-S", "8"},
         {},
         "",
         "Error: Unable to get number of frames for node 'nope': Unknown node: 'nope'\n\n"},
        {"a frame larger than the buffer",
         true,
         {},
         {"-n", kClip, "-s", "-S", "2"},
         {},
         "",
         "Error: Unable to read frame 0: "},
        {"a second clip unknown",
         true,
         {},
         {"-n", std::string(kClip) + ",nope", "-S", "8", "-s"},
         {},
         "",
         "Error: Unable to get number of frames for node 'nope': Unknown node: 'nope'\n\n"},
        {"no server",
         false,
         {},
         {"-n", kClip},
         {},
         "",
         "Error: Unable to get clip format for node 'clip 1': "},
        {"a slow server",
         true,
         {"--reply-delay-ms", "5000", "--delay-method", "GetClipFormatEx"},
         {"-n", kClip},
         {"VANTLE_DEFAULT_CALL_TIMEOUT_MS=300"},
         "",
         "Error: Unable to get clip format for node 'clip 1': "},
        {"a server that drops the connection",
         true,
         {"--drop-after", "0"},
         {"-n", kClip},
         {},
         "",
         "Error: Unable to get clip format for node 'clip 1': "},
        // Texts, the server's among them, are only ever printed, never taken for a format.
        {"an unknown clip with a format in its name",
         true,
         {},
         {"-n", "%s%n%s"},
         {},
         "",
         "Error: Unable to get clip format for node '%s%n%s': Unknown node: '%s%n%s'\n\n"},
        {"an output file in no directory",
         true,
         {},
         {"-n", kClip, "-S", "8", "-f", "/nonexistent/f.raw"},
         {},
         "",
         "Error: Unable to open '/nonexistent/f_0.raw': No such file or directory\n\n"},
    };
    for (const auto& c : cases) {
        // Cases without a server use port 1 of the local host, where a connection is expected to
        // fail.
        std::vector<std::string> args = {"-h", "127.0.0.1:1"};
        if (c.serverRuns) {
            // Cases with a server start it anew with their own switches, and the address is filled
            // in only after that.
            startServer(c.switches);
            args[1] = host();
        }
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = tool("vantle_rw_frame", args, c.env);
        // Where the rest of the message depends on the connection or the server, the table holds
        // just its beginning.
        EXPECT_EQ(run.err.substr(0, c.err.size()), c.err) << c.name << ": " << run.err;
        EXPECT_EQ(run.out, c.out) << c.name;
        EXPECT_EQ(run.status, 1) << c.name;
    }
}

TEST_F(RwFrameTool, AFrameSizeFromTheServerBeyondTheBoundIsRefused) {
    VantleClipFormat huge;
    // 1 << 40 is 1099511627776 bytes, far over the limit of 4294967296, which is 2^32. The size
    // comes from a prepared reply, so no such frame has to exist.
    huge.setFrameBufferSize(1ul << 40);
    startServer(
        {"--reply-with", "GetClipFormatEx=" + std::string(clipFormatToAttrStream(huge).c_str())});
    // Run without -S, since a given size would keep the tool from asking for the format at all.
    const ToolRun run = tool("vantle_rw_frame", {"-h", host(), "-n", kClip});
    EXPECT_EQ(run.err,
              "Error: Frame buffer size 1099511627776 of node 'clip 1' is beyond "
              "4294967296 bytes\n\n");
    EXPECT_EQ(run.status, 1);
}

// A device, a FIFO or standard output is written as it is: every frame moved, in the order
// moved, unnumbered; no file is made in /dev; when the frames go to standard output the
// tool's lines go to standard error.
TEST_F(RwFrameTool, ADeviceAFifoOrStandardOutputReceivesTheFramesAsTheyAre) {
    startServer();
    const std::string first = frameBytes(3, 16, 'a');
    writeFrames(kClip, first);
    // The second clip has to have its frames before writeFrames can fill them.
    giveSecondClipFrames(2, 16);
    const std::string second = frameBytes(2, 16, 'A');
    writeFrames(kSecondClip, second);
    const std::string both = std::string(kClip) + "," + kSecondClip;
    // Frame f of the first clip, then of the second, while the second has one.
    std::string interleaved;
    std::string lines;
    // Builds both expectations in the order of the moves. With 3 and 2 frames this is first 0,
    // second 0, first 1, second 1, first 2: five frames, 80 bytes and five lines.
    for (int f = 0; f < 3; ++f) {
        interleaved += first.substr(f * 16, 16);
        lines += "Frame " + std::to_string(f) + " of clip clip 1 successfully read.\n";
        if (f < 2) {
            interleaved += second.substr(f * 16, 16);
            lines += "Frame " + std::to_string(f) + " of clip clip\"2\\x successfully read.\n";
        }
    }
    const std::vector<std::string> files = dir().names();
    const std::vector<std::string> read = {"-h", host(), "-n", both, "-i", "-1", "-S", "16"};
    // Takes the arguments by value, so the common list stays as it is for the next run.
    auto with = [&](std::vector<std::string> args, const std::vector<std::string>& more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };

    // The frames go to the device, so standard output is free for the tool's lines.
    ToolRun run = tool("vantle_rw_frame", with(read, {"-f", "/dev/null"}));
    EXPECT_EQ(run.out, lines);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    struct stat null {};
    // This is the name the numbering rule would give for /dev/null, which has no extension. It
    // must not exist.
    EXPECT_EQ(::stat("/dev/null_0.", &null), -1) << "a file made in /dev";
    ::unlink("/dev/null_0.");
    ::unlink("/dev/null_1.");

    // Both spellings of standard output have to behave alike: only frame bytes there, with the
    // lines moved to standard error.
    for (const char* out : {"-", "/dev/stdout"}) {
        run = tool("vantle_rw_frame", with(read, {"-f", out}));
        EXPECT_EQ(run.out, interleaved) << out;
        EXPECT_EQ(run.err, lines) << out;
        EXPECT_EQ(run.status, 0) << out;
    }
    ::unlink("-_0.");
    ::unlink("-_1.");
    // Without a standard output there is nowhere to write: no descriptor the tool opened
    // takes its place.
    run = toolInShell("exec \"$0\" \"$@\" >&-", "vantle_rw_frame", with(read, {"-f", "-"}));
    // The shell closes standard output before the tool starts, so the expected reason is the
    // system's text for EBADF.
    EXPECT_EQ(run.err, "Error: Unable to open '-': " + std::string(std::strerror(EBADF)) + "\n\n");
    EXPECT_EQ(run.status, 1);

    // A FIFO: what its reader got, once the tool is done.
    const std::string fifo = dir().file("frames.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing waits for a reader, so the tool runs in the background while cat
    // reads. Waiting for $! makes the shell return the tool's status and not cat's. The paths come
    // through the environment because the positional arguments belong to the tool.
    run = toolInShell("\"$0\" \"$@\" & cat \"$VANTLE_FIFO\" >\"$VANTLE_GOT\"; wait $!",
                      "vantle_rw_frame", with(read, {"-f", fifo}),
                      {"VANTLE_FIFO=" + fifo, "VANTLE_GOT=" + dir().file("got")});
    EXPECT_EQ(run.out, lines);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(TempDir::read(dir().file("got")), interleaved);
    ::unlink(dir().file("got").c_str());
    ::unlink(fifo.c_str());
    // The reader's file and the FIFO were made by the test and are removed just above, so the list
    // should be the same as before.
    EXPECT_EQ(dir().names(), files);

    // Written from standard input, as it is, in the same order.
    const std::string again = frameBytes(5, 16, 'k');
    run = toolWithInput("vantle_rw_frame",
                        {"-h", host(), "-n", both, "-i", "-1", "-S", "16", "-w", "-f", "-"}, again);
    EXPECT_EQ(run.status, 0) << run.err;
    // Reading back in the same interleaved order has to give the input unchanged, which shows that
    // each frame went to the right clip and place.
    run = tool("vantle_rw_frame", with(read, {"-f", "-"}));
    EXPECT_EQ(run.out, again);
    EXPECT_EQ(dir().names(), files);
}

// Stopped half-way by a signal, the tool leaves nothing of its own: no new file beside the
// one it was to replace, which stays as it was; the signal ends it as it would have.
TEST_F(RwFrameTool, AStopSignalLeavesNothingOfTheTools) {
    // The first reply never comes: the tool waits with its new file open.
    startServer({"--frame-stall-after", "0"});
    dir().write("kept_0.raw", "the old file");
    const std::vector<std::string> files = dir().names();
    // One server serves the three rounds. The old file has to survive each of them, because the
    // next round starts from it.
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        // The log still holds the reads of earlier rounds. Counting from here keeps the wait below
        // from being satisfied by one of them.
        const size_t before = server().requests().size();
        // Started without waiting for its end, since the signal has to reach the tool in the
        // middle of its work.
        RunningTool running(
            toolPath("vantle_rw_frame"),
            {"-h", host(), "-n", kClip, "-i", "-1", "-S", "16", "-f", dir().file("kept.raw")},
            {"ZK_NETWORK_CFG_FILE=" + dir().file("network.cfg")});
        ASSERT_TRUE(running.started());
        // The file is made before the first request goes.
        ASSERT_TRUE(server().waitForRequests([&](const std::vector<LoggedRequest>& all) {
            for (size_t i = before; i < all.size(); ++i)
                if (all[i].channel == "frame" && all[i].line.find("ReadFrame") != std::string::npos)
                    return true;
            return false;
        })) << strsignal(sig);
        // Checked before the signal is sent. It proves that there was a new file to clean up;
        // otherwise the comparison after the stop would show nothing.
        EXPECT_EQ(dir().names().size(), files.size() + 1) << "its new file, while it waits";
        const ToolRun run = running.stop(sig);
        // The tool has to end by the signal itself, not by an exit status after handling it, so
        // that its caller can see why it stopped.
        EXPECT_EQ(run.signal, sig) << run.err;
        EXPECT_EQ(dir().names(), files) << strsignal(sig);
        EXPECT_EQ(TempDir::read(dir().file("kept_0.raw")), "the old file");
    }
}

// ---- vantle_rw_file ----

const std::vector<std::string> kRwFileUsage = {
    "  -l <local file path>", "  -s <stream id>",
    "  -w write to server (default = read from server)",
    "  -h <host name or IP address> (default = 127.0.0.1)"};

// Adds nothing to the base; it separates the tests of the second tool by suite name.
class RwFileTool : public FrameToolTest {};

// Both -l and -s are needed, an empty path counts as missing, and an unknown option is refused
// even when both are there. No server is started for these runs.
TEST_F(RwFileTool, WithoutALocalFileOrAStreamPrintsTheUsage) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"-l", "f"},
          std::vector<std::string>{"-s", "notes", "-w"},
          std::vector<std::string>{"-l", "", "-s", "x"},
          std::vector<std::string>{"-l", "f", "-s", "x", "-q"}}) {
        const ToolRun run = tool("vantle_rw_file", args);
        EXPECT_EQ(run.out, usage("vantle_rw_file", kRwFileUsage));
        // Unlike vantle_rw_frame, this tool prints no "not specified" message; the usage alone has
        // to tell what is missing.
        EXPECT_EQ(run.err.find("specified"), std::string::npos) << run.err;
        EXPECT_EQ(run.status, 1);
    }
}

TEST_F(RwFileTool, PushesAFileAndPullsItBack) {
    startServer();
    // 4 * 1000 + 5 = 4005 bytes. The length 5 is given explicitly because the text begins with a
    // zero byte, at which a plain C string would end. Such a byte inside the content shows that it
    // is moved by length.
    const std::string content = frameBytes(4, 1000) + std::string("\0tail", 5);
    dir().write("local.bin", content);
    // Errors and the tool's own lines only: the tool lets the library's notices through.
    const std::vector<std::string> quiet = {"ZK_MSG_LEVEL=error"};
    ToolRun run = tool("vantle_rw_file",
                       {"-h", host(), "-l", dir().file("local.bin"), "-s", "notes", "-w"}, quiet);
    EXPECT_EQ(run.out, "Reading '" + dir().file("local.bin") +
                           "' and writing 'notes'.\n"
                           "Successfully wrote 'notes'.\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    // The whole file goes in one request, and its size includes the zero byte and the tail.
    EXPECT_EQ(newFrameRequests(), std::vector<std::string>{"PushFile notes 4005"});

    // Run without the quiet setting, so the library's notices mix with the tool's lines. The
    // checks therefore look at the start and search for the rest instead of comparing the whole
    // output.
    run = tool("vantle_rw_file", {"-h", host(), "-l", dir().file("back.bin"), "-s", "notes"});
    EXPECT_EQ(run.out.rfind("Reading 'notes' and writing '" + dir().file("back.bin") + "'.\n", 0),
              0u)
        << run.out;
    EXPECT_NE(run.out.find("Connected to server"), std::string::npos) << "a notice";
    // The line break in front makes sure that the message begins a line of its own and is not run
    // together with a notice.
    EXPECT_NE(run.out.find("\nSuccessfully wrote '" + dir().file("back.bin") + "'.\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(TempDir::read(dir().file("back.bin")), content);
}

// A stream pulled to standard output is all that goes there: the tool's lines and the
// library's notices go to standard error.
TEST_F(RwFileTool, AStreamPulledToStandardOutputLeavesItTheStreamAlone) {
    startServer();
    const std::string content = frameBytes(2, 1000);
    dir().write("local.bin", content);
    // The stream has to be on the server before it can be pulled, so a failed push ends the test
    // here.
    ASSERT_EQ(
        tool("vantle_rw_file", {"-h", host(), "-l", dir().file("local.bin"), "-s", "notes", "-w"})
            .status,
        0);
    const ToolRun run = tool("vantle_rw_file", {"-h", host(), "-l", "/dev/stdout", "-s", "notes"});
    // Compared whole: one notice or line of the tool on standard output would spoil the data for
    // whoever reads it.
    EXPECT_EQ(run.out, content);
    EXPECT_EQ(run.err.rfind("Reading 'notes' and writing '/dev/stdout'.\n", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("Connected to server"), std::string::npos) << "a notice";
    EXPECT_NE(run.err.find("\nSuccessfully wrote '/dev/stdout'.\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.status, 0);
    // The same pull with standard output closed by the shell. There is nowhere to put the stream,
    // so the tool must not report success and has to end with 1.
    const ToolRun closed = toolInShell("exec \"$0\" \"$@\" >&-", "vantle_rw_file",
                                       {"-h", host(), "-l", "/dev/stdout", "-s", "notes"});
    EXPECT_EQ(closed.err.find("Successfully"), std::string::npos) << closed.err;
    EXPECT_EQ(closed.status, 1);
}

// The message for a failed connection is not fixed, so that case leaves its text empty and only
// asks that there be one.
TEST_F(RwFileTool, FailuresGoToStandardErrorWithStatusOne) {
    const struct {
        std::string name;
        bool serverRuns;
        std::vector<std::string> args;  // after -h
        std::string err;                // empty: any
    } cases[] = {
        {"an unknown stream", true, {"-l", "back.bin", "-s", "nope"}, "Unknown stream 'nope'\n"},
        // The local file is named, whichever way it fails.
        {"a missing local file",
         true,
         {"-l", "missing.bin", "-s", "notes", "-w"},
         "Could not read '" + dir().file("missing.bin") + "': No such file or directory\n"},
        {"a local file in no directory",
         true,
         {"-l", "no/such/back.bin", "-s", "notes"},
         "Could not write '" + dir().file("no/such/back.bin") + "': No such file or directory\n"},
        {"no server", false, {"-l", "back.bin", "-s", "notes"}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-h", "127.0.0.1:1"};
        if (c.serverRuns) {
            startServer();
            args[1] = host();
        }
        // Arguments with .bin in them are local paths and are moved into the test's directory.
        // Switches and stream names go through as they are.
        for (const std::string& arg : c.args)
            args.push_back(arg.find(".bin") != std::string::npos ? dir().file(arg) : arg);
        const ToolRun run = tool("vantle_rw_file", args, {"ZK_MSG_LEVEL=error"});
        // The opening line comes before the work, so it is there even when no server answers; the
        // success line must be missing.
        EXPECT_EQ(run.out.rfind("Reading '", 0), 0u) << c.name;
        EXPECT_EQ(run.out.find("Successfully"), std::string::npos) << c.name;
        if (c.err.empty()) {
            EXPECT_FALSE(run.err.empty()) << c.name;
        } else {
            EXPECT_EQ(run.err, c.err) << c.name;
        }
        EXPECT_EQ(run.status, 1) << c.name;
    }
}

}  // namespace
}  // namespace Vantle::test

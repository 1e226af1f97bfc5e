/*
 * Turns the command line into a TestServerOptions and prints the help, both from one table of
 * switches. parse looks up each argument and calls its row's function, with the following argument
 * as the value if the row takes one; that function checks the value and stores it in a field, or
 * returns false, which parse turns into an error text. The helpers number, text, flag, each and
 * keyed build such functions from a pointer to a member, while rows with rules of their own use a
 * lambda. Two small queries then tell, from the filled options, which methods get a canned or a
 * late reply.
 */
#include "TestServerOptions.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace Vantle::test {

namespace {

using Apply = std::function<bool(TestServerOptions&, const std::string&)>;

// A whole decimal number within [low, high].
bool toNumber(const std::string& text, long long low, long long high, long long& out) {
    // strtoll reads an empty text as 0 without an error, so it has to be refused here.
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // A stop before the end means trailing text, as in "12a", and errno catches a number too large
    // for long long, which strtoll would clamp. `out` is written only on success, so callers keep
    // their value otherwise.
    if (errno != 0 || *end != '\0' || value < low || value > high)
        return false;
    out = value;
    return true;
}

// Takes exactly four numbers of 0 to 65535 with dots between them. They are gathered in `parts`
// first, so that a text failing at its last number leaves `out` as it was.
bool toVersion(const std::string& text, int (&out)[4]) {
    int parts[4];
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        const size_t dot = text.find('.', start);
        // A dot must follow each of the first three parts and none the fourth: "1.2.3" fails at i
        // == 2, where no dot is left, and "1.2.3.4.5" at i == 3, where one still is. An empty
        // part, as in "1..2.3", is refused by toNumber.
        if ((dot == std::string::npos) != (i == 3))
            return false;
        const std::string part = text.substr(start, dot == std::string::npos ? dot : dot - start);
        long long value = 0;
        if (!toNumber(part, 0, 65535, value))
            return false;
        parts[i] = static_cast<int>(value);
        // At the last part `dot` is npos, and npos + 1 wraps to 0; the loop ends there, so that
        // start is not used.
        start = dot + 1;
    }
    std::copy(parts, parts + 4, out);
    return true;
}

// ID=FRAMESxBYTES, within what the tree and the frame port allow.
bool toSeededClip(const std::string& value, FrameOptions::SeededClip& clip) {
    // Both marks are searched from the end, so that the ID may hold them too: "a=b=3x100" gives
    // the ID "a=b" with 3 frames of 100 bytes.
    const std::size_t equal = value.rfind('=');
    const std::size_t times = value.rfind('x');
    // The order is checked because an 'x' may occur in the ID alone: in "box=5" it stands before
    // the '=', and the lengths cut out below would be wrong.
    if (equal == 0 || equal == std::string::npos || times == std::string::npos || times < equal)
        return false;
    long long frames = 0;
    long long bytes = 0;
    // From 1 to 100000 frames, each of 1 byte to 1 GiB; zero is refused for both.
    if (!toNumber(value.substr(equal + 1, times - equal - 1), 1, 100000, frames) ||
        !toNumber(value.substr(times + 1), 1, 1LL << 30, bytes))
        return false;
    clip = {value.substr(0, equal), static_cast<int>(frames), static_cast<std::size_t>(bytes)};
    return true;
}

// The longest reply --reply-repeat makes, several times the longest line a client reads.
constexpr long long kMaxRepeatedReply = 256LL << 20;

// METHOD=N*TEXT: a non-empty method, a count of at least 1, a non-empty text.
bool toRepeatedReply(const std::string& value, std::string& method,
                     TestServerOptions::RepeatedReply& reply) {
    // Splits at the first '=' and the first '*' behind it, so that the text may hold either:
    // "M=3*a*b" makes method M answer "a*b" three times.
    const std::size_t equals = value.find('=');
    const std::size_t star = value.find('*', equals == std::string::npos ? 0 : equals);
    if (equals == 0 || equals == std::string::npos || star == std::string::npos ||
        star + 1 == value.size())
        return false;
    long long count = 0;
    // The highest count allowed shrinks as the text grows, which keeps the whole reply within
    // kMaxRepeatedReply: a text of 1000 bytes may be repeated 268435 times. The length is at least
    // 1, since an empty text was refused above, so the division is defined. A text longer than the
    // limit gives a highest count of 0, and no count passes.
    const long long length = static_cast<long long>(value.size() - star - 1);
    if (!toNumber(value.substr(equals + 1, star - equals - 1), 1, kMaxRepeatedReply / length,
                  count))
        return false;
    method = value.substr(0, equals);
    reply = {count, value.substr(star + 1)};
    return true;
}

// The part of the options a field belongs to, so that a row names the field alone.
TestServerOptions& part(TestServerOptions& options, TestServerOptions*) {
    return options;
}
// Chosen by the type of the second argument alone; the pointer is null and is never read. A
// further options struct used in the table needs an overload of its own here.
FrameOptions& part(TestServerOptions& options, FrameOptions*) {
    return options.frames;
}

// The owner is deduced from the member pointer: &F::blinkUs leads to options.frames, &O::demo to
// the options themselves. One set of helpers thus serves the fields of both structs.
template <class Owner, class T>
T& field(TestServerOptions& options, T Owner::*member) {
    return part(options, static_cast<Owner*>(nullptr)).*member;
}

// A whole number within [low, high].
template <class Owner, class T>
Apply number(T Owner::*member, long long low, long long high) {
    // Captures by value, because the function returned lives on in the static table long after
    // this call.
    return [member, low, high](TestServerOptions& options, const std::string& value) {
        long long n = 0;
        if (!toNumber(value, low, high, n))
            return false;
        // The cast checks nothing, so a row's `low` and `high` must fit the type of its field.
        field(options, member) = static_cast<T>(n);
        return true;
    };
}

// Any text, the empty one too.
template <class Owner>
Apply text(std::string Owner::*member) {
    return [member](TestServerOptions& options, const std::string& value) {
        field(options, member) = value;
        return true;
    };
}

// A flag: the field takes `to`.
template <class Owner>
Apply flag(bool Owner::*member, bool to = true) {
    // The value is ignored; parse passes an empty one for a switch without an argument.
    // --no-discovery uses `to` to clear its field instead of setting it.
    return [member, to](TestServerOptions& options, const std::string&) {
        field(options, member) = to;
        return true;
    };
}

// A repeatable switch: each non-empty value added.
template <class Owner, class Values>
Apply each(Values Owner::*member) {
    return [member](TestServerOptions& options, const std::string& value) {
        if (value.empty())
            return false;
        Values& values = field(options, member);
        // insert with a position is a call that sequences and sets both have, so the field may be
        // either; for a set the position is merely a hint.
        values.insert(values.end(), value);
        return true;
    };
}

// A repeatable KEY=TEXT: the text (empty too) for a non-empty key, split at the first '='.
template <class Owner>
Apply keyed(std::map<std::string, std::string> Owner::*member) {
    return [member](TestServerOptions& options, const std::string& value) {
        const size_t equals = value.find('=');
        if (equals == std::string::npos || equals == 0)
            return false;
        // A key given again replaces its earlier text. "A=b=c" gives the key "A" and the text
        // "b=c".
        field(options, member)[value.substr(0, equals)] = value.substr(equals + 1);
        return true;
    };
}

using O = TestServerOptions;
using F = FrameOptions;

// Builds the table that parse applies and usage prints, so that a switch is defined and documented
// in one row: name, argument, help, default, function. A null argument means that the switch takes
// no value, and a null default that the help mentions none. The default here is text for the
// reader and sets nothing; a field that no switch touches keeps its initial value, so the two must
// be changed together.
std::vector<TestServerSwitchGroup> makeSwitches() {
    return {
        {"Identity (what the server's description says)",
         {
             {"--address", "IP", "the address the description names and announces from",
              "127.0.0.1", text(&O::address)},
             {"--extra-address", "IP",
              "a further address the description names after it, as a metadata and a data "
              "address; never used to send, unless --announce-each-address (repeatable)",
              "none", each(&O::extraAddresses)},
             {"--data-address", "IP",
              "the one data address (where frames go) the description names, in place of "
              "--address and --extra-address, which stay its metadata addresses: a server "
              "whose frame address is written another way (127.1, ::ffff:127.0.0.1)",
              "the metadata addresses", text(&O::dataAddress)},
             {"--announce-each-address", nullptr,
              "every discovery datagram goes from each address the description names, that "
              "one first in it, and \"GetDaemonInfo\" names the address it is asked at first: "
              "a server with an interface on each of several networks",
              nullptr, flag(&O::announceEachAddress)},
             {"--announce-from", "IP",
              "every discovery datagram goes from IP, an address of the server's host, whatever "
              "addresses it names: a forger there",
              "an address it names", text(&O::announceFrom)},
             {"--host-name", "NAME", "the host name the description gives", "this machine's",
              text(&O::hostName)},
             {"--database", "NAME", "the database name", "PELIX", text(&O::database)},
             {"--storage-id", "ID", "the storage ID", "\"vts-<pid>\"", text(&O::storageId)},
             {"--display-name", "NAME", "the display name", "\"Test server <pid>\"",
              text(&O::displayName)},
             {"--host-uuid", "UUID", "the host UUID", "empty", text(&O::hostUUID)},
             {"--protocol-version", "A.B.C.D",
              "the version in the description; node methods newer than it are not served",
              "2023.3.0.226",
              [](O& options, const std::string& value) {
                  // A refused version leaves the one already in the options.
                  return toVersion(value, options.version);
              }},
         }},
        {"Channels (ports of 0: any free port; the ready line names the bound ones)",
         {
             {"--node-port", "N", "the remote-call port (TCP)", "0",
              number(&O::nodePort, 0, 65535)},
             {"--frame-port", "N",
              "the frame port (TCP, every IPv4 address; with --dual-stack every address) the "
              "description names",
              "0", number(&O::framePort, 0, 65535)},
             {"--discovery-port", "N",
              "the UDP port of discovery on the group; 7555, a program's own unless its "
              "network.cfg says otherwise, lets its first call find the server at once",
              "0, a port no other socket holds", number(&O::discoveryPort, 0, 65535)},
             {"--discovery-group", "ADDR", "the multicast group of discovery", "224.0.0.1",
              text(&O::discoveryGroup)},
             {"--no-discovery", nullptr, "no discovery socket; the ready line says discovery=0",
              nullptr, flag(&O::discovery, false)},
             {"--described-node-port", "N",
              "the node port the descriptions name instead of the bound one (a server "
              "behind a forwarder, such as the fault proxy)",
              "the bound one", number(&O::describedNodePort, 0, 65535)},
             {"--described-frame-port", "N",
              "the frame port the descriptions name instead of the bound one", "the bound one",
              number(&O::describedFramePort, 0, 65535)},
             {"--defer-accept", nullptr,
              "the node and frame ports take a connection only once its first byte came "
              "(TCP_DEFER_ACCEPT): the server's end stays half-open until the client sends",
              nullptr, flag(&O::deferAccept)},
             {"--dual-stack", nullptr,
              "the node and frame ports listen on [::] with IPV6_V6ONLY off, one socket for "
              "IPv6 and IPv4 alike; the server does not start where that cannot be",
              nullptr, flag(&O::dualStack)},
             {"--network-namespace", "PATH",
              "the network namespace (/proc/PID/ns/net) the server runs in, entered before "
              "any socket is made: another host on a test's virtual network",
              "the caller's", text(&O::networkNamespace)},
             {"--request-log", "PATH",
              "where each request received is written, one line each (TestServerProcess.h "
              "gives the lines)",
              "none", text(&O::requestLog)},
         }},
        {"Faults of the node port",
         {
             {"--reply-delay-ms", "N",
              "the server's own methods (never \"_login\" or \"_ping\") answer N ms late, "
              "or at once on SIGUSR1; other connections are served meanwhile",
              "0", number(&O::replyDelayMs, 0, 3600 * 1000)},
             {"--delay-method", "NAME", "only NAME is delayed (repeatable)", "every method",
              each(&O::delayedMethods)},
             {"--drop-after", "N",
              "a connection is closed unanswered at its request N+1 after \"_login\" "
              "(0: right after the login)",
              "never", number(&O::dropAfter, 0, INT_MAX)},
             {"--drop-connections", "K",
              "only the first K connections that reach that limit "
              "are dropped",
              "every one", number(&O::dropConnections, 0, INT_MAX)},
             {"--wrong-storage-id", "ID",
              "\"GetDaemonInfo\" answers with ID; discovery keeps the real one", "the real one",
              text(&O::wrongStorageId)},
             {"--oversized-reply", nullptr,
              "\"GetDaemonInfo\" answers a line longer than a remote-call line may be", nullptr,
              flag(&O::oversizedReply)},
             {"--oversized-daemon-list", nullptr,
              "\"GetDaemonList\" answers a line longer than a remote-call line may be", nullptr,
              flag(&O::oversizedDaemonList)},
             {"--daemon-count-lie", "N",
              "the \"Count\" of \"GetDaemonList\" says N, whatever it holds", "the true count",
              number(&O::daemonCountLie, 0, INT_MAX)},
             {"--reply-with", "METHOD=TEXT",
              "the node method METHOD answers TEXT, whatever it is asked (repeatable)", "none",
              keyed(&O::replyWith)},
             {"--reply-repeat", "METHOD=N*TEXT",
              "the node method METHOD answers TEXT N times over, after its --reply-with "
              "text if it has one: a reply of many MiB (at most 256 MiB) (repeatable)",
              "none",
              [](O& options, const std::string& value) {
                  // Parsed into locals, so that a refused value adds no entry to the map. A METHOD
                  // given again replaces its earlier repetition.
                  std::string method;
                  O::RepeatedReply reply;
                  if (!toRepeatedReply(value, method, reply))
                      return false;
                  options.replyRepeat[method] = std::move(reply);
                  return true;
              }},
             {"--fail-request", "METHOD=TEXT",
              "the node method METHOD fails with \"Failed on purpose\" when its parameter "
              "holds TEXT, every time when TEXT is empty (repeatable)",
              "none", keyed(&O::failRequests)},
         }},
        {"Scale",
         {
             {"--simulate-servers", "N",
              "N more servers on this one's address and ports, named \"<storage-id>-<i>\" "
              "and \"<display-name>-<i>\"",
              "0", number(&O::simulateServers, 0, 100000)},
             {"--simulate-address", "IP",
              "the first address the simulated servers name, one each, counting up; each "
              "announces itself from its own (an address lo holds, such as 127.77.0.1)",
              "the server's", text(&O::simulateAddress)},
             {"--listed-server", "ID=IP",
              "\"GetDaemonList\" also names a server ID at IP on this one's ports, never "
              "announced nor answering a FIND: the list's word about another host "
              "(repeatable)",
              "none", keyed(&O::listedServers)},
             {"--announce-every-ms", "N", "announces again every N ms", "once, at start",
              number(&O::announceEveryMs, 0, 3600 * 1000)},
             {"--announce-burst", "N", "discovery datagrams sent at once before a pause", "16",
              number(&O::announceBurst, 1, 100000)},
             {"--announce-gap-ms", "N", "that pause, so that a receiver on lo keeps up", "5",
              number(&O::announceGapMs, 0, 10000)},
             {"--silent-exit", nullptr, "no REMOVE_SERVER at stop (a server that died)", nullptr,
              flag(&O::silentExit)},
             {"--generate-nodes", "N", "the node tree grown to N nodes", "0, the fixture alone",
              number(&O::generateNodes, 0, 1000000)},
         }},
        {"Tree",
         {
             {"--chain-depth", "N",
              "a chain of N folders under \"reel\": \"c1\" (\"Chain 1\") the parent of "
              "\"c2\" and so on, a tree deeper than any walk that recurses can go",
              "0, none", number(&O::chainDepth, 0, 1000000)},
             {"--demo", nullptr,
              "a small demo production beside the fixture, its clip's frames filled (the "
              "tour of the tools)",
              nullptr, flag(&O::demo)},
         }},
        {"Frames (every data method served from memory)",
         {
             {"--frame-socket", nullptr,
              "each frame port also listens on its local socket file "
              "(/var/tmp/korb/msgq.vl.<database>.<port>, removed at stop)",
              nullptr, flag(&F::socketFile)},
             {"--sink-frames", nullptr,
              "frames written are thrown away; every frame reads as zeros of the size asked",
              nullptr, flag(&F::sinkFrames)},
             {"--redirect-port", "N",
              "a second frame port (0: any free port), of the daemon \"ReadAheadRedirect\" "
              "names",
              "none", number(&F::redirectPort, 0, 65535)},
             {"--redirect-frame", "ID=ADDR",
              "\"ReadAheadRedirect\" of frame ID names that daemon at ADDR (empty: --address; "
              "ADDR:PORT: a daemon at frame port PORT), which answers as itself at a node port "
              "of its own (repeatable)",
              "\"0\" for every frame", keyed(&F::redirects)},
             {"--redirect-unaccepting", "ID=PORT",
              "\"ReadAheadRedirect\" of frame ID names a daemon of its own at --address whose "
              "PORT, node or frame, never accepts a connection (connection requests are "
              "dropped unanswered): at node, a daemon discovery is not told of, which a client "
              "asks there; at frame, an announced one (repeatable)",
              "none",
              [](O& options, const std::string& value) {
                  // Not done with keyed, because the text behind the '=' must be one of two words
                  // and anything else is refused.
                  const size_t equals = value.find('=');
                  if (equals == std::string::npos || equals == 0)
                      return false;
                  const std::string port = value.substr(equals + 1);
                  if (port != "node" && port != "frame")
                      return false;
                  options.frames.unaccepting[value.substr(0, equals)] = port;
                  return true;
              }},
             {"--redirect-away-after", "N",
              "the --redirect-port daemon goes away at its request N+1 (over all its "
              "connections), which is not answered: its connections are closed and the port "
              "refuses connections for --redirect-away-ms, then listens on the same port again "
              "(once)",
              "never", number(&F::redirectAwayAfter, 0, LLONG_MAX)},
             {"--redirect-away-ms", "N", "how long that daemon stays away, or until SIGUSR1",
              "2000", number(&F::redirectAwayMs, 0, 3600 * 1000)},
             {"--redirect-node-is-servers", nullptr,
              "the daemons of --redirect-frame name this server's node port as theirs, where "
              "it answers as itself: daemons that cannot confirm themselves when asked",
              nullptr, flag(&F::redirectNodeIsServers)},
             {"--fast-ack-error", "TEXT",
              "every fast-acknowledge frame read fails with TEXT behind the prefix",
              "reads succeed",
              [](O& options, const std::string& value) {
                  // An empty TEXT is accepted, so the flag, not the text, records that the switch
                  // was given.
                  options.frames.fastAckFails = true;
                  options.frames.fastAckError = value;
                  return true;
              }},
             {"--frame-port-blinks", "US",
              "the TCP frame port listens only US microseconds of every millisecond, closing as "
              "soon as it took a connection (which it serves on), as a listener that comes and "
              "goes; the socket file and the redirect port are not opened",
              "always listening", number(&F::blinkUs, 1, 1000)},
             {"--frame-close-after", "N", "a frame connection is closed after N replies", "never",
              number(&F::closeAfter, 1, INT_MAX)},
             {"--frame-stall-after", "N",
              "frame read replies stop after N bytes; the connection stays open", "never",
              number(&F::stallAfter, 0, LLONG_MAX)},
             {"--frame-stall-read", "N",
              "frame read N (counted from 1 over every connection) is never answered; its "
              "connection stays open, the other reads are answered",
              "never", number(&F::stallRead, 1, LLONG_MAX)},
             {"--frame-delay-ms", "N", "every frame read answers N ms late", "0",
              number(&F::readDelayMs, 0, 3600 * 1000)},
             {"--frame-trickle-ms", "N", "frame read replies go out one byte every N ms", "at once",
              number(&F::trickleMs, 1, 60 * 1000)},
             {"--frame-extra-bytes", "N",
              "every frame read reply is followed by N bytes 'E' more, sent late: in the one "
              "write of the connection's next reply, so that they reach the client after its "
              "next request",
              "none", number(&F::extraBytes, 1, 1 << 20)},
             {"--seeded-clip", "ID=FRAMESxBYTES",
              "a clip ID under \"lib 1\" of FRAMES frames of BYTES bytes each, filled from "
              "the start, paths \"/media/ID/f<k>.dpx\" (repeatable)",
              "none",
              [](O& options, const std::string& value) {
                  FrameOptions::SeededClip clip;
                  if (!toSeededClip(value, clip))
                      return false;
                  // Clips are kept in the order of their switches; an ID given twice is added
                  // twice, as nothing here compares them.
                  options.frames.seededClips.push_back(clip);
                  return true;
              }},
         }},
        {"Other",
         {
             {"--help", nullptr, "prints this text on standard output and exits", nullptr,
              flag(&O::help)},
         }},
    };
}

// Returns a row of the static table, which stays valid until the program ends, or nullptr for an
// unknown name. The whole argument must match, so neither abbreviations nor a "--name=value" form
// are found.
const TestServerSwitch* findSwitch(const std::string& name) {
    for (const TestServerSwitchGroup& group : testServerSwitches())
        for (const TestServerSwitch& entry : group.switches)
            if (name == entry.name)
                return &entry;
    return nullptr;
}

// `text` from column `indent` on, broken between words before column `width`.
void appendWrapped(std::string& out, const std::string& text, size_t column, size_t indent,
                   size_t width) {
    // `column` must be where the last line of `out` already stands, since `out` itself is not
    // measured.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos)
            end = text.size();
        const size_t length = end - start;
        // The 1 is the blank before the word. With width 100 and column 95, a word of 4 letters
        // still fits (95 + 1 + 4 = 100), while one of 5 goes to the next line. The first word of a
        // line is not moved, so a word wider than the line runs over instead of leaving an empty
        // line.
        if (column > indent && column + 1 + length > width) {
            out += '\n';
            out.append(indent, ' ');
            column = indent;
        } else if (column > indent) {
            out += ' ';
            ++column;
        }
        out.append(text, start, length);
        column += length;
        // Behind the last word this is one past the size, which ends the loop just as well.
        start = end + 1;
    }
    out += '\n';
}

}  // namespace

// Built at the first call and not changed after it; the pointers that findSwitch hands out depend
// on that.
const std::vector<TestServerSwitchGroup>& testServerSwitches() {
    static const std::vector<TestServerSwitchGroup> table = makeSwitches();
    return table;
}

// Joins the --reply-with text and the repeated one, in that order: M=ab and M=3*c together give
// "abccc". When neither switch names the method it returns false and leaves `reply` untouched.
bool TestServerOptions::cannedReply(const std::string& method, std::string& reply) const {
    const auto with = replyWith.find(method);
    const auto repeat = replyRepeat.find(method);
    if (with == replyWith.end() && repeat == replyRepeat.end())
        return false;
    reply = with != replyWith.end() ? with->second : std::string();
    if (repeat != replyRepeat.end()) {
        const RepeatedReply& more = repeat->second;
        // The size is reserved at once, so that a reply of many MiB is not copied again and again
        // as it grows.
        reply.reserve(reply.size() + more.text.size() * static_cast<std::size_t>(more.count));
        for (long long i = 0; i < more.count; ++i)
            reply += more.text;
    }
    return true;
}

bool TestServerOptions::isDelayed(const std::string& method) const {
    // Naming a method has no effect while the delay is 0; with a delay and no names, every method
    // asked about counts as delayed.
    return replyDelayMs > 0 && (delayedMethods.empty() || delayedMethods.count(method) != 0);
}

// Applies the switches from left to right, so that of two values for a single field the later one
// stays. It stops at the first failure with `error` set, and what was applied before remains, so
// the options should not be used after a false. --help does not end the parsing: a bad switch
// behind it still fails.
bool TestServerOptions::parse(const std::vector<std::string>& args, std::string& error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        const TestServerSwitch* entry = findSwitch(name);
        if (entry == nullptr) {
            error = "unknown switch: " + name;
            return false;
        }
        std::string value;
        if (entry->argument != nullptr) {
            if (i + 1 == args.size()) {
                error = name + " needs a value";
                return false;
            }
            // The next argument is taken whatever it looks like, so "--storage-id --demo" sets the
            // storage ID to "--demo" and does not turn on the demo.
            value = args[++i];
        }
        if (!entry->apply(*this, value)) {
            error = "invalid value for " + name + ": " + value;
            return false;
        }
    }
    return true;
}

// Takes every row from the table, so a new switch appears in the help without a change here. main
// prints the text on standard output for --help and on standard error behind a parse error.
std::string TestServerOptions::usage() {
    constexpr size_t kHelpColumn = 32;
    constexpr size_t kWidth = 100;
    std::string out =
        "usage: vantle_test_server [switches]\n"
        "The project's test server: node port, frame port and discovery, served from memory.\n"
        "When its ports are bound it prints one line on standard output,\n"
        "  vantle_test_server ready node=<port> discovery=<port> frame=<port> "
        "redirect=<port>\n"
        "(discovery=0 without discovery, redirect=-1 without --redirect-port; with\n"
        "--redirect-unaccepting also unaccepting=<port>, the port that never accepts); its "
        "messages\n"
        "go to standard error. SIGTERM or SIGINT stops it. Run it, and the programs that talk\n"
        "to it, inside one loopback namespace (scripts/netns-run).\n";
    for (const TestServerSwitchGroup& group : testServerSwitches()) {
        out += '\n';
        out += group.title;
        out += ":\n";
        for (const TestServerSwitch& entry : group.switches) {
            std::string head = std::string("  ") + entry.name;
            if (entry.argument != nullptr)
                head += std::string(" ") + entry.argument;
            out += head;
            size_t column = head.size();
            // At least two blanks must part the switch from its help, or the help starts on a line
            // of its own: a head of 30 characters still fits, one of 31 does not. "  --node-port
            // N" has 15 and gets 17 blanks. The check also keeps the unsigned subtraction below
            // from wrapping.
            if (column + 2 > kHelpColumn) {
                out += '\n';
                column = 0;
            }
            out.append(kHelpColumn - column, ' ');
            std::string help = entry.help;
            // The default is joined to the help before wrapping, so that it breaks between words
            // like the rest.
            if (entry.byDefault != nullptr)
                help += std::string(" (default: ") + entry.byDefault + ")";
            // The padding has brought the line to the indent, so the first word follows without a
            // further blank.
            appendWrapped(out, help, kHelpColumn, kHelpColumn, kWidth);
        }
    }
    return out;
}

}  // namespace Vantle::test

#include "TestServerOptions.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <map>

namespace Vantle::test {

namespace {

// A whole decimal number within [low, high].
bool toInt(const std::string& text, int low, int high, int& out) {
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < low || value > high)
        return false;
    out = static_cast<int>(value);
    return true;
}

bool toVersion(const std::string& text, int (&out)[4]) {
    int parts[4];
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        const size_t dot = text.find('.', start);
        if ((dot == std::string::npos) != (i == 3))
            return false;
        const std::string part = text.substr(start, dot == std::string::npos ? dot : dot - start);
        if (!toInt(part, 0, 65535, parts[i]))
            return false;
        start = dot + 1;
    }
    std::copy(parts, parts + 4, out);
    return true;
}

}  // namespace

bool TestServerOptions::isDelayed(const std::string& method) const {
    return replyDelayMs > 0 && (delayedMethods.empty() || delayedMethods.count(method) != 0);
}

bool TestServerOptions::parse(const std::vector<std::string>& args, std::string& error) {
    using Setter = std::function<bool(const std::string&)>;
    const auto number = [](int& field, int low, int high) -> Setter {
        return [&field, low, high](const std::string& v) { return toInt(v, low, high, field); };
    };
    const auto text = [](std::string& field) -> Setter {
        return [&field](const std::string& v) {
            field = v;
            return true;
        };
    };
    const std::map<std::string, Setter> withValue = {
        {"--address", text(address)},
        {"--extra-address",
         [this](const std::string& v) {
             if (v.empty())
                 return false;
             extraAddresses.push_back(v);
             return true;
         }},
        {"--host-name", text(hostName)},
        {"--database", text(database)},
        {"--storage-id", text(storageId)},
        {"--display-name", text(displayName)},
        {"--host-uuid", text(hostUUID)},
        {"--protocol-version", [this](const std::string& v) { return toVersion(v, version); }},
        {"--frame-port", number(framePort, 0, 65535)},
        {"--node-port", number(nodePort, 0, 65535)},
        {"--described-node-port", number(describedNodePort, 0, 65535)},
        {"--described-frame-port", number(describedFramePort, 0, 65535)},
        {"--discovery-port", number(discoveryPort, 0, 65535)},
        {"--discovery-group", text(discoveryGroup)},
        {"--request-log", text(requestLog)},
        {"--reply-delay-ms", number(replyDelayMs, 0, 3600 * 1000)},
        {"--delay-method",
         [this](const std::string& v) {
             if (v.empty())
                 return false;
             delayedMethods.insert(v);
             return true;
         }},
        {"--drop-after", number(dropAfter, 0, INT_MAX)},
        {"--drop-connections", number(dropConnections, 0, INT_MAX)},
        {"--wrong-storage-id", text(wrongStorageId)},
        {"--daemon-count-lie", number(daemonCountLie, 0, INT_MAX)},
        {"--reply-with",
         [this](const std::string& v) {
             const size_t equals = v.find('=');
             if (equals == std::string::npos || equals == 0)
                 return false;
             replyWith[v.substr(0, equals)] = v.substr(equals + 1);
             return true;
         }},
        {"--fail-request",
         [this](const std::string& v) {
             const size_t equals = v.find('=');
             if (equals == std::string::npos || equals == 0)
                 return false;
             failRequests[v.substr(0, equals)] = v.substr(equals + 1);
             return true;
         }},
        {"--simulate-servers", number(simulateServers, 0, 100000)},
        {"--simulate-address", text(simulateAddress)},
        {"--announce-every-ms", number(announceEveryMs, 0, 3600 * 1000)},
        {"--announce-burst", number(announceBurst, 1, 100000)},
        {"--announce-gap-ms", number(announceGapMs, 0, 10000)},
        {"--generate-nodes", number(generateNodes, 0, 1000000)},
    };
    const std::map<std::string, bool*> flags = {
        {"--no-discovery", nullptr},
        {"--oversized-reply", &oversizedReply},
        {"--oversized-daemon-list", &oversizedDaemonList},
        {"--silent-exit", &silentExit},
        {"--demo", &demo},
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        const auto flag = flags.find(name);
        if (flag != flags.end()) {
            if (flag->second != nullptr)
                *flag->second = true;
            else
                discovery = false;
            continue;
        }
        const int frameSwitch = frames.parse(args, i, error);
        if (frameSwitch < 0)
            return false;
        if (frameSwitch > 0)
            continue;
        const auto setter = withValue.find(name);
        if (setter == withValue.end()) {
            error = "unknown switch: " + name;
            return false;
        }
        if (i + 1 == args.size()) {
            error = name + " needs a value";
            return false;
        }
        if (!setter->second(args[++i])) {
            error = "invalid value for " + name + ": " + args[i];
            return false;
        }
    }
    return true;
}

const char* TestServerOptions::usage() {
    return "usage: vantle_test_server [switches]\n"
           "identity: --address IP --extra-address IP --host-name NAME --database NAME\n"
           "          --storage-id ID\n"
           "          --display-name NAME --host-uuid UUID --protocol-version A.B.C.D\n"
           "channels: --node-port N --frame-port N --discovery-port N --discovery-group ADDR\n"
           "          --no-discovery --described-node-port N --described-frame-port N\n"
           "          --request-log PATH          (ports of 0: any free port)\n"
           "faults:   --reply-delay-ms N --delay-method NAME --drop-after N\n"
           "          --drop-connections K --wrong-storage-id ID --oversized-reply\n"
           "          --oversized-daemon-list --daemon-count-lie N\n"
           "          --reply-with METHOD=TEXT --fail-request METHOD=TEXT\n"
           "scale:    --simulate-servers N --simulate-address IP --announce-every-ms N\n"
           "          --announce-burst N\n"
           "          --announce-gap-ms N --silent-exit --generate-nodes N\n"
           "tree:     --demo\n"
           "frames:   --frame-socket --sink-frames --redirect-port N\n"
           "          --redirect-frame ID=ADDRESS[:PORT]\n"
           "          --fast-ack-error TEXT --frame-close-after N --frame-stall-after N\n"
           "          --seeded-clip ID=FRAMESxBYTES --frame-delay-ms N\n"
           "          --frame-trickle-ms N --frame-extra-bytes N\n";
}

}  // namespace Vantle::test

#include "VantleToolFrame.h"

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "CoException.h"
#include "CoSettingWarnings.h"
#include "CoSignalHandler.h"
#include "Vantle/VantleServerId.h"

namespace VantleTool {

namespace {

// Set from a signal handler, so it has to be an atomic that never takes a lock.
std::atomic<bool> stopFlag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets the stop flag");

// What a stop signal does beyond the flag, in a thread of the frame's that the signal
// handler wakes through a pipe (the handler itself may only write to it): it stops the
// handles of StopsOnSignal and wakes waitForStop.
class SignalStopper {
public:
    static SignalStopper& get() {
        // Lives until the process ends: a signal may come until then.
        static SignalStopper* const stopper = new SignalStopper;
        return *stopper;
    }

    // The write end for the handler; -1 while no thread listens.
    static std::atomic<int>& wakeFd() {
        static std::atomic<int> fd{-1};
        return fd;
    }

    // Starts the thread; without it a signal sets the flag alone.
    void start() {
        std::lock_guard<std::mutex> guard(_mutex);
        // The pipe is made once and never closed: a handler that loaded its write end
        // must not write into a descriptor opened meanwhile under the same number.
        if (_pipe[0] < 0 && ::pipe2(_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            _pipe[0] = _pipe[1] = -1;
            return;
        }
        if (_thread.joinable())
            return;
        _ending = false;
        try {
            _thread = std::thread([this] { listen(); });
        } catch (const std::system_error&) {
            return;
        }
        wakeFd().store(_pipe[1]);
    }

    // Ends the thread.
    void finish() {
        {
            std::lock_guard<std::mutex> guard(_mutex);
            if (!_thread.joinable())
                return;
            _ending = true;
        }
        wake();
        _thread.join();
    }

    // From the signal handler too.
    void wake() const {
        const int fd = wakeFd().load();
        if (fd < 0)
            return;
        const int saved = errno;
        const char byte = 's';
        const ssize_t written = ::write(fd, &byte, 1);
        (void)written;  // a full pipe wakes the thread already
        errno = saved;
    }

    void add(const StopsOnSignal* stops) {
        std::lock_guard<std::mutex> guard(_mutex);
        _stops.push_back(stops);
    }
    void remove(const StopsOnSignal* stops) {
        std::lock_guard<std::mutex> guard(_mutex);
        const auto found = std::find(_stops.begin(), _stops.end(), stops);
        if (found != _stops.end())
            _stops.erase(found);
    }

    bool wait(int timeoutMs) {
        constexpr auto kLook = std::chrono::seconds(1);
        auto stopped = [] { return stopFlag.load(); };
        std::unique_lock<std::mutex> guard(_mutex);
        if (timeoutMs < 0) {
            while (!stopped())
                _signalled.wait_for(guard, kLook, stopped);
            return true;
        }
        // In slices, so that a flag set with no thread to tell of it is seen too.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!stopped() && std::chrono::steady_clock::now() < end)
            _signalled.wait_until(guard, std::min(end, std::chrono::steady_clock::now() + kLook),
                                  stopped);
        return stopped();
    }

private:
    void listen() {
        for (;;) {
            pollfd readable{_pipe[0], POLLIN, 0};
            if (::poll(&readable, 1, -1) < 0 && errno != EINTR)
                return;
            char bytes[16];
            while (::read(_pipe[0], bytes, sizeof bytes) > 0) {
            }
            std::lock_guard<std::mutex> guard(_mutex);
            if (_ending)
                return;
            if (!stopFlag)
                continue;
            // Each signal stops again: a stop ends only what is in progress when it comes.
            for (const StopsOnSignal* stops : _stops)
                stops->stop();
            _signalled.notify_all();
        }
    }

    int _pipe[2] = {-1, -1};
    std::thread _thread;
    std::mutex _mutex;
    std::condition_variable _signalled;
    std::vector<const StopsOnSignal*> _stops;
    bool _ending = false;
};

void onStopSignal(int) {
    stopFlag = true;
    SignalStopper::get().wake();
}

void writeInvalidNumber(char option, const char* text) {
    writeError(format("Invalid number for -%c: '%s'\n", option, text == nullptr ? "" : text));
}

// A warning about the user's settings, as the library tells it: one line on standard error.
void writeSettingWarning(const char* text) {
    writeError(format("Warning: %s\n", text));
}

// What getopt_long returns for --help: no option letter.
constexpr int kHelp = 0x100;

}  // namespace

const std::vector<std::string> kNodeUsage = {
    "  -n <node ID>", "  [-h <host name or IP address> (default = 127.0.0.1)]"};
const std::vector<std::string> kServerUsage = {
    "  [-h <host name or IP address> (default = 127.0.0.1)]"};

bool parseNumber(char option, const char* text, long long min, long long max, long long& value) {
    char* end = nullptr;
    errno = 0;
    const long long parsed = text == nullptr ? 0 : std::strtoll(text, &end, 10);
    if (text == nullptr || end == text || *end != '\0' || errno == ERANGE || parsed < min ||
        parsed > max) {
        writeInvalidNumber(option, text);
        return false;
    }
    value = parsed;
    return true;
}

bool parseNumber(char option, const char* text, int min, int max, int& value) {
    long long wide = 0;
    if (!parseNumber(option, text, static_cast<long long>(min), static_cast<long long>(max), wide))
        return false;
    value = static_cast<int>(wide);
    return true;
}

bool parseReal(char option, const char* text, double min, double max, double& value) {
    char* end = nullptr;
    errno = 0;
    const double parsed = text == nullptr ? 0.0 : std::strtod(text, &end);
    if (text == nullptr || end == text || *end != '\0' || errno == ERANGE ||
        !std::isfinite(parsed) || parsed < min || parsed > max) {
        writeInvalidNumber(option, text);
        return false;
    }
    value = parsed;
    return true;
}

void printUsage(const char* program, const std::vector<std::string>& lines) {
    std::string text = format("Usage: %s\n", program);
    for (const std::string& line : lines)
        text += line + "\n";
    writeOut(text + "\n");
}

bool stopRequested() {
    return stopFlag;
}

bool waitForStop(int timeoutMs) {
    return SignalStopper::get().wait(timeoutMs);
}

const std::atomic<bool>& stopRequestedFlag() {
    return stopFlag;
}

StopsOnSignal::StopsOnSignal(const VantleServerHandle& handle)
    : StopsOnSignal([&handle] { handle.stop(kInterrupted); }) {}

StopsOnSignal::StopsOnSignal(std::function<void()> stop) : _stop(std::move(stop)) {
    SignalStopper::get().add(this);
}

StopsOnSignal::~StopsOnSignal() {
    SignalStopper::get().remove(this);
}

// One letter of the option string and what its argument does.
struct Tool::Option {
    char letter = '\0';
    bool takesArgument = false;
    bool given = false;
    std::string* text = nullptr;                     // for the required check
    std::vector<std::string>* texts = nullptr;       // for the required check
    std::function<bool(const char* argument)> take;  // null: no action
};

Tool::Tool(int argc, char** argv, std::vector<std::string> usageLines)
    : _argc(argc), _argv(argv), _usageLines(std::move(usageLines)) {}

Tool::Tool(int argc, char** argv, std::function<void(const char* program)> usage)
    : _argc(argc), _argv(argv), _usage(std::move(usage)) {}

Tool::~Tool() = default;

Tool::Option& Tool::add(char letter, bool takesArgument) {
    Option option;
    option.letter = letter;
    option.takesArgument = takesArgument;
    _options.push_back(std::move(option));
    return _options.back();
}

Tool& Tool::text(char letter, std::string& value) {
    Option& option = add(letter, true);
    option.text = &value;
    option.take = [&value](const char* argument) {
        value = argument;
        return true;
    };
    return *this;
}

Tool& Tool::texts(char letter, std::vector<std::string>& values) {
    Option& option = add(letter, true);
    option.texts = &values;
    option.take = [&values](const char* argument) {
        values.emplace_back(argument);
        return true;
    };
    return *this;
}

Tool& Tool::flag(char letter, bool& value) {
    add(letter, false).take = [&value](const char*) {
        value = true;
        return true;
    };
    return *this;
}

Tool& Tool::character(char letter, char& value) {
    add(letter, true).take = [&value](const char* argument) {
        value = argument[0];
        return true;
    };
    return *this;
}

namespace {

// The action of an option whose argument must be a number within [min, max]: the number
// goes to `set`; anything else prints the usage and ends the tool.
template <class T>
std::function<bool(const char*)> checked(Tool& tool, char letter, T min, T max,
                                         std::function<void(T)> set) {
    return [&tool, letter, min, max, set = std::move(set)](const char* argument) {
        T value{};
        bool ok = false;
        if constexpr (std::is_floating_point_v<T>)
            ok = parseReal(letter, argument, min, max, value);
        else
            ok = parseNumber(letter, argument, min, max, value);
        if (!ok) {
            tool.usage();
            return false;
        }
        set(value);
        return true;
    };
}

}  // namespace

Tool& Tool::number(char letter, int& value, int min, int max) {
    return number(
        letter, [&value](int number) { value = number; }, min, max);
}

Tool& Tool::number(char letter, std::function<void(int)> set, int min, int max) {
    add(letter, true).take = checked(*this, letter, min, max, std::move(set));
    return *this;
}

Tool& Tool::number(char letter, long long& value, long long min, long long max) {
    add(letter, true).take =
        checked<long long>(*this, letter, min, max, [&value](long long number) { value = number; });
    return *this;
}

Tool& Tool::real(char letter, double& value, double min, double max) {
    return real(
        letter, [&value](double number) { value = number; }, min, max);
}

Tool& Tool::real(char letter, std::function<void(double)> set, double min, double max) {
    add(letter, true).take = checked(*this, letter, min, max, std::move(set));
    return *this;
}

Tool& Tool::option(char letter, std::function<bool(const char* argument)> take) {
    add(letter, true).take = std::move(take);
    return *this;
}

Tool& Tool::file(char letter, const char* what, std::function<void(const std::string& text)> take) {
    return option(letter, [what, take = std::move(take)](const char* argument) {
        std::string text;
        std::string error;
        if (!readInputFile(argument, text, error)) {
            fail("%s '%s': %s\n", what, argument, error.c_str());
            return false;
        }
        take(text);
        return true;
    });
}

Tool& Tool::inert(char letter) {
    add(letter, false);
    return *this;
}

Tool& Tool::server(char letter, std::string& text, bool emptyAllowed) {
    Option& option = add(letter, true);
    option.text = &text;
    option.take = [this, &text, emptyAllowed](const char* argument) {
        const VantleStr why = VantleServerId::textError(argument);
        if (!why.isEmpty() && !(emptyAllowed && argument[0] == '\0')) {
            writeError(format("Invalid host '%s': %s\n", argument, why.c_str()));
            usage();
            return false;
        }
        text = argument;
        return true;
    };
    return *this;
}

Tool& Tool::host(std::string& host) {
    _host = &host;
    return server('h', host);
}

Tool& Tool::required(char letter, const char* message) {
    _requirements.push_back({std::string(1, letter), message, false});
    return *this;
}

Tool& Tool::requiredTogether(const std::string& letters, const char* message) {
    _requirements.push_back({letters, message, true});
    return *this;
}

Tool& Tool::then(std::function<bool()> step) {
    _then = std::move(step);
    return *this;
}

Tool& Tool::takesLocale() {
    _takesLocale = true;
    return *this;
}

Tool& Tool::stopsOnSignal() {
    _stopsOnSignal = true;
    _stopsOnTerminate = true;
    return *this;
}

Tool& Tool::stopsOnInterrupt() {
    _stopsOnSignal = true;
    _stopsOnTerminate = false;
    return *this;
}

Tool& Tool::printsLinesAsTheyCome() {
    _linesAsTheyCome = true;
    return *this;
}

Tool& Tool::reportsThroughMessages() {
    _reportsThroughMessages = true;
    return *this;
}

void Tool::usage() const {
    if (_usage)
        _usage(program());
    else
        printUsage(program(), _usageLines);
}

const char* Tool::program() const {
    return _argc > 0 && _argv[0] != nullptr ? _argv[0] : "";
}

Tool::CommandLine Tool::readCommandLine() {
    std::string letters;
    for (const Option& option : _options) {
        letters += option.letter;
        if (option.takesArgument)
            letters += ':';
    }
    static const struct option kLongOptions[] = {{"help", no_argument, nullptr, kHelp},
                                                 {nullptr, 0, nullptr, 0}};
    int letter;
    while ((letter = getopt_long(_argc, _argv, letters.c_str(), kLongOptions, nullptr)) != -1) {
        if (letter == kHelp) {
            usage();
            return CommandLine::Help;
        }
        Option* found = nullptr;
        for (Option& option : _options) {
            if (option.letter == letter)
                found = &option;
        }
        // An unknown letter or a missing argument ('?'; getopt has said which), or a
        // letter without an action.
        if (found == nullptr || !found->take) {
            usage();
            return CommandLine::Wrong;
        }
        found->given = true;
        if (!found->take(optarg))
            return CommandLine::Wrong;
    }
    // What follows the options is no part of any: a tool that went on without it would
    // do something else than what was asked.
    if (optind < _argc) {
        writeError(
            format("Unexpected argument '%s': every value follows its option\n", _argv[optind]));
        usage();
        return CommandLine::Wrong;
    }
    return CommandLine::Ok;
}

bool Tool::missing(char letter) const {
    for (const Option& option : _options) {
        if (option.letter != letter)
            continue;
        if (!option.given)
            return true;
        if (option.text != nullptr)
            return option.text->empty();
        if (option.texts != nullptr)
            return option.texts->empty();
        return false;
    }
    return true;
}

int Tool::run(const std::function<int(Session& session)>& job) {
    // Those said while the program started (the environment is read then) come now. First
    // of all: network.cfg read before it would be told through the library's messages.
    Vantle::CoSettingWarnings::setHandler(&writeSettingWarning);
    Vantle::CoSignalHandler::ignore_SIGPIPE();
    if (_takesLocale)
        std::setlocale(LC_CTYPE, "");
    int status = runSteps(job);
    // What could not be written is lost: the tool did not do its job.
    std::string error;
    if (!finishOutput(error)) {
        writeError(format("Unable to write standard output: %s\n", error.c_str()));
        if (status == 0)
            status = 1;
    }
    return status;
}

int Tool::runSteps(const std::function<int(Session& session)>& job) {
    switch (readCommandLine()) {
        case CommandLine::Ok:
            break;
        case CommandLine::Help:
            return 0;
        case CommandLine::Wrong:
            return 1;
    }
    if (_then && !_then())
        return 1;
    for (const Requirement& requirement : _requirements) {
        bool absent = false;
        for (char letter : requirement.letters) {
            const bool given = [&] {
                for (const Option& option : _options) {
                    if (option.letter == letter)
                        return option.given;
                }
                return false;
            }();
            absent = absent || (requirement.presenceOnly ? !given : missing(letter));
        }
        if (absent) {
            if (requirement.message != nullptr)
                writeError(requirement.message);
            usage();
            return 1;
        }
    }
    // The thread that acts on a signal is there before a signal can come, and goes when
    // the job is done.
    struct Stopper {
        explicit Stopper(bool wanted) : wanted(wanted) {
            if (wanted)
                SignalStopper::get().start();
        }
        ~Stopper() {
            if (wanted)
                SignalStopper::get().finish();
        }
        const bool wanted;
    } stopper(_stopsOnSignal);
    if (_stopsOnSignal)
        Vantle::CoSignalHandler::handle(SIGINT, &onStopSignal);
    if (_stopsOnTerminate)
        Vantle::CoSignalHandler::handle(SIGTERM, &onStopSignal);
    if (_linesAsTheyCome)
        std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

    Session session;
    if (!session.start(_host)) {
        if (_reportsThroughMessages)
            TOOL_ERROR("Unable to initialize Vantle client API.");
        else
            writeError("Unable to initialize Vantle client API.\n");
        return 1;
    }
    // No exception leaves the tool: CoException is no standard exception, and a failed
    // allocation (a frame buffer) is one.
    try {
        return job(session);
    } catch (const Vantle::CoException& e) {
        return fail("Error: %s\n", e.what());
    } catch (const std::exception& e) {
        return fail("Error: %s\n", e.what());
    }
}

Session::Session() : _client(false) {}

Session::~Session() = default;

bool Session::start(const std::string* host) {
    if (!_client.init())
        return false;
    if (host != nullptr)
        _server = std::make_unique<VantleServerHandle>(VantleServerId(host->c_str()));
    return true;
}

VantleServerHandle& Session::server() {
    return *_server;
}

VantleNodeHandle Session::node(const std::string& id) {
    return VantleNodeHandle(*_server, id.c_str());
}

}  // namespace VantleTool

// What the tools print, and the one place where text from outside the tool (a server, a
// discovery datagram, a file, the command line) is made safe to show: every "%s" argument
// of these functions shows its control characters in a visible escaped form ("\x1b"),
// so that no server can retitle, clear or recolour the user's terminal; everything else,
// UTF-8 included, is shown as it is. The format itself is the tool's own text and is
// written unchanged; so are "%c" arguments (the tool's own separators and delimiters).
//
// The tools print from their main thread; the two listeners also from one library thread
// each, whose lines are whole writes. The functions are safe from several threads.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace VantleTool {

// The text of the format with its arguments, each "%s" argument escaped as one line of
// text: every control character (line breaks included) is shown escaped.
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A text from outside that is meant to span lines (metadata, event details): escaped as
// above but for its line breaks and tabs, which stay as they are.
std::string shownDocument(const std::string& text);
// The same for one line of text.
std::string shownLine(const std::string& text);

// Writes `text` as it is (already shown) on standard output or standard error.
void writeOut(std::string_view text);
void writeError(std::string_view text);

// The tool's data goes to standard output (a frame or a stream written to "-" or
// /dev/stdout): from now on what the tool prints with writeOut and print, and every
// message of the library, goes to standard error instead, so that nothing mixes with the
// data. Called before the client API starts, it covers the messages of its start too.
void standardOutputCarriesData();

// Flushes standard output and tells whether everything written to it reached it; false
// with the reason (the system's text) when some of it was lost.
bool finishOutput(std::string& error);

// format() on standard output.
void print(const char* format, ...) __attribute__((format(printf, 1, 2)));
// format() on standard error, and the exit status 1 for the tool to return.
int fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The levels of the library's message router, for the tools that report through it.
enum class Level { User, Error, Warning, Notice, Debug };

// Posts format() through the message router at `level`, with the source position given.
void post(Level level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Posts the tool's own text (several lines, say) through the router, unescaped.
void postOwn(Level level, const char* file, int line, const std::string& text);
// Shows the messages up to `level` unless the user chose a level (ZK_MSG_LEVEL).
void showMessagesUpTo(Level level);

}  // namespace VantleTool

#define TOOL_USER(...) \
    ::VantleTool::post(::VantleTool::Level::User, __FILE__, __LINE__, __VA_ARGS__)
#define TOOL_ERROR(...) \
    ::VantleTool::post(::VantleTool::Level::Error, __FILE__, __LINE__, __VA_ARGS__)
#define TOOL_NOTICE(...) \
    ::VantleTool::post(::VantleTool::Level::Notice, __FILE__, __LINE__, __VA_ARGS__)
#define TOOL_DEBUG(...) \
    ::VantleTool::post(::VantleTool::Level::Debug, __FILE__, __LINE__, __VA_ARGS__)

// What every command-line tool shares: its usage text and the reading of numeric options.
// The tools are single-threaded; so are these functions.
#pragma once

#include <initializer_list>
#include <string>

#include "Vantle/VantleClient.h"
#include "Vantle/VantleClipFormat.h"

namespace VantleTool {

// init() of the client API guard; false after "Unable to initialize Vantle client API."
// on standard error.
bool startClient(VantleClient& client);

// Writes "Usage: <program>", then each line, then an empty line, on standard output.
void printUsage(const char* program, std::initializer_list<const char*> lines);

// Reads `text` as a whole decimal number within [min, max]. Anything else (no digits,
// trailing characters, out of range) writes "Invalid number for -<option>: '<text>'" on
// standard error and returns false; the caller then prints its usage and exits with 1.
bool parseNumber(char option, const char* text, long long min, long long max, long long& value);
bool parseNumber(char option, const char* text, int min, int max, int& value);
// The same for a decimal real number (as strtod reads it, but whole and finite).
bool parseReal(char option, const char* text, double min, double max, double& value);

// The whole content of a local file. False when it cannot be read, with the reason (the
// file layer's text) in `error`; never throws.
bool readFile(const char* path, std::string& content, std::string& error);

// The text of the file (up to its first NUL) becomes the format's metadata. False after
// "Cannot read meta data file '<path>': <reason>" on standard error.
bool readMetaDataFile(const char* path, VantleClipFormat& format);

}  // namespace VantleTool

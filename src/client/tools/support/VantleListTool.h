// The items of one node (its children, its frames) as the list tools print them: each
// followed by the separator and the last by a newline, optionally between two copies of
// a delimiter. Single-threaded.
#pragma once

#include <functional>

#include "Vantle/Vantle.h"

namespace VantleTool {

// The options of a list tool: a delimiter (NUL: none) and a separator.
struct ListFormat {
    char delimiter = '\0';
    char separator = '\n';
};

// Prints the `count` items of the node, item i's text from `item`, each as it comes, so
// that those before a failing one stay printed. A failing item writes
// "<error>: <last error of the node>" and gives the exit status 1; else 0.
int printItems(const VantleNodeHandle& node, unsigned count, const ListFormat& format,
               const std::function<bool(int i, VantleStr& text, const char*& error)>& item);

}  // namespace VantleTool

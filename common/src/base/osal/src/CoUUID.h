// UUID texts (the 36-character 8-4-4-4-12 hexadecimal form): making, checking and
// comparing them. No state; safe to call from several threads.
#pragma once

#include <string>

namespace Vantle {

class CoUUID {
public:
    // A new random or time-based UUID in uuid; always true, error is left alone.
    static bool generate(std::string& uuid, std::string& error);
    // True when the text is a UUID.
    static bool validate(const std::string& uuid);
    // strcasecmp of the two texts, a null text counting as empty.
    static int compare(const char* a, const char* b);
};

}  // namespace Vantle

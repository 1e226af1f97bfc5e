/*
 * Wraps the uuid/uuid.h functions: making and checking go through the binary form, while comparing
 * looks at the characters alone, ignoring case.
 */
#include "CoUUID.h"

#include <strings.h>
#include <uuid/uuid.h>

namespace Vantle {

bool CoUUID::generate(std::string& uuid, std::string& /*error*/) {
    uuid_t binary;
    uuid_generate(binary);
    // 36 characters and the terminating null.
    char text[37];
    uuid_unparse(binary, text);
    uuid.assign(text);
    return true;
}

bool CoUUID::validate(const std::string& uuid) {
    uuid_t binary;
    return uuid_parse(uuid.c_str(), binary) == 0;
}

int CoUUID::compare(const char* a, const char* b) {
    return strcasecmp(a != nullptr ? a : "", b != nullptr ? b : "");
}

}  // namespace Vantle

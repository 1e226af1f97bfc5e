// How a server reads the positional parameter text of a plain method: cut into `count`
// fields by the remote-call layer's splitter (blanks outside double quotes), then each
// field unquoted. The test server reads its requests so; the client's tests check with
// it that every text arrives as the one field it was given.
#pragma once

#include <string>
#include <vector>

#include "rcParam.h"

namespace Vantle::test {

inline std::vector<std::string> positionalFields(const std::string& value, size_t count) {
    std::vector<rcParam::Info> list(count, {&rcParamString::getType(), "field"});
    list.push_back({nullptr, nullptr});
    const rcParam::Array params(list.data(), value.c_str());
    std::vector<std::string> fields;
    for (size_t i = 0; i < params.size(); ++i)
        fields.push_back(rcParamEscapedStringToString(params[i].stringValue().c_str()));
    return fields;
}

}  // namespace Vantle::test

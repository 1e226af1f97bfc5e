// One use of a text kept from use to use (a request line, a reply, a line to print), so
// that its room is made once rather than at every use: the text is emptied when the use
// begins and when it ends, and the room that an unusually long use made it hold goes
// then. One thread at a time, as the text.
//
//   CoKeptText use(_line, 4096);
#pragma once

#include <cstddef>
#include <string>

namespace Vantle {

class CoKeptText {
public:
    CoKeptText(std::string& text, std::size_t keptCapacity)
        : _text(text), _keptCapacity(keptCapacity) {
        _text.clear();
    }
    ~CoKeptText() {
        if (_text.capacity() > _keptCapacity)
            std::string().swap(_text);
        else
            _text.clear();
    }
    CoKeptText(const CoKeptText&) = delete;
    CoKeptText& operator=(const CoKeptText&) = delete;

private:
    std::string& _text;
    const std::size_t _keptCapacity;
};

}  // namespace Vantle

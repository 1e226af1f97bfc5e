// Cuts a text into the tokens between its separators, in place: each token is made a C
// text by writing a NUL over the separator after it, and the separator is put back when
// the next token is taken. Consecutive separators, a leading and a trailing separator
// give empty tokens; the empty text gives none.
//
// Borrows the text, which must stay alive and untouched by others while tokens are taken.
// One thread at a time, with its text.
#pragma once

#include <cstddef>

class VantleTokenizer {
public:
    // A null text fails the plain assertion "input_".
    VantleTokenizer(char* input, char separator);

    // The next token, or null when none is left. Once null was returned the text is whole
    // again; a caller that stops early leaves a NUL in place of the separator after the
    // last token it took.
    const char* getNext();

private:
    char* input_;
    char _separator;
    // The index of the separator the previous token ended at.
    std::size_t _scan = 0;
    // Where the next token starts.
    std::size_t _next = 0;
    bool _done = false;
};

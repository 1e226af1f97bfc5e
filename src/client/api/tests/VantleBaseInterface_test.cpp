#include "types/VantleBaseInterface.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "CoException.h"
#include "CoMsg.h"
#include "CoMsgTestSupport.h"

namespace {

using Vantle::CoMsg;

// Runs each test in a locale of its choice and keeps the warnings the conversions post;
// the "C" locale is back afterwards.
class NameConversion : public ::testing::Test {
protected:
    ~NameConversion() override { std::setlocale(LC_CTYPE, "C"); }

    // False when the system lacks the locale.
    static bool useLocale(const char* name) { return std::setlocale(LC_CTYPE, name) != nullptr; }

    // The warnings posted since the previous call.
    std::vector<std::string> warnings() {
        const std::vector<CoMsg::Msg> msgs = _router.msgs();
        std::vector<std::string> texts;
        for (std::size_t i = _seen; i < msgs.size(); ++i) {
            if (msgs[i].level() == CoMsg::WARNING_LEVEL)
                texts.push_back(msgs[i].text());
        }
        _seen = msgs.size();
        return texts;
    }

    static std::string toLocale(std::string text) {
        VantleBaseInterface::utf8ToLocale(text);
        return text;
    }

    // The text of the CoException a conversion raised, or "" when it raised none; the
    // text converted in place is left as it was.
    static std::string toLocaleError(const std::string& text) {
        std::string converted = text;
        try {
            VantleBaseInterface::utf8ToLocale(converted);
        } catch (const Vantle::CoException& e) {
            EXPECT_EQ(converted, text) << "a refused text is left as it was";
            return e.what();
        }
        return "";
    }
    static std::string toUTF8Error(const char* text) {
        try {
            VantleBaseInterface::localeToUTF8(text);
        } catch (const Vantle::CoException& e) {
            return e.what();
        }
        return "";
    }

    // Both conversions give the text back as it is, without a warning.
    void expectUnchanged(const std::string& text) {
        EXPECT_EQ(toLocale(text), text);
        EXPECT_EQ(VantleBaseInterface::localeToUTF8(text.c_str()), text);
        EXPECT_EQ(warnings(), std::vector<std::string>()) << text;
    }

private:
    Vantle::test::FilterLevelGuard _level{CoMsg::WARNING_LEVEL};
    Vantle::test::CollectingRouter _router;
    std::size_t _seen = 0;
};

using Warnings = std::vector<std::string>;

TEST(VantleBaseInterface, KeepsTheLastErrorText) {
    VantleBaseInterface api;
    EXPECT_EQ(api.lastError(), "");
    api.setLastError("first");
    api.setLastError("second");
    EXPECT_EQ(api.lastError(), "second");
}

TEST(VantleBaseInterface, OnlyANameWithUTF8AfterItsFirstDotIsAUTF8Locale) {
    struct Case {
        const char* name;
        bool expected;
    };
    const Case cases[] = {{"en_US.UTF-8", true},
                          {"C.UTF-8", true},
                          {"de_DE.utf8", false},
                          {"en_US.UTF-8@euro", false},
                          {"en_US.utf-8", false},
                          {"UTF-8", false},
                          {"a.b.UTF-8", false},
                          {"C", false},
                          {"", false},
                          {nullptr, false}};
    for (const Case& c : cases)
        EXPECT_EQ(VantleBaseInterface::isUTF8LocaleName(c.name), c.expected)
            << (c.name ? c.name : "(null)");
}

TEST_F(NameConversion, AUTF8LocaleGivesTheTextUnchangedEvenWhenMalformed) {
    ASSERT_TRUE(useLocale("C.UTF-8"));
    for (const char* text : {"caf\xC3\xA9", "\xC0\xAF", "\x80\xFF", "a\xE9z"})
        expectUnchanged(text);
}

// "C.utf8" names the same character set but not in the form that skips the conversion,
// so it runs every UTF-8 text through the decoder.
TEST_F(NameConversion, WellFormedUTF8ConvertsBothWaysInAUTF8CharacterSet) {
    ASSERT_TRUE(useLocale("C.utf8"));
    for (const char* text :
         {"", "plain", "caf\xC3\xA9", "\xE2\x82\xAC 5", "\xF0\x9F\x8E\xAC take 1",
          "\xEF\xBF\xBF\xF4\x8F\xBF\xBF\xC2\x80\xE0\xA0\x80"})
        expectUnchanged(text);
}

// A malformed sequence anywhere refuses the whole text, saying where: nothing is shown
// in place of what could not be read.
TEST_F(NameConversion, MalformedUTF8IsRefusedWholeSayingWhere) {
    ASSERT_TRUE(useLocale("C.utf8"));
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        // Overlong forms: a hidden NUL, a hidden slash, in two, three and four bytes.
        {"a\xC0\x80z", "Invalid UTF8 character in string: c0 80 7a"},
        {"..\xC0\xAF..", "Invalid UTF8 character in string: c0 af 2e 2e"},
        {"\xC1\xBF", "Invalid UTF8 character in string: c1 bf"},
        {"x\xE0\x80\xAF", "Invalid UTF8 character in string: e0 80 af"},
        {"\xF0\x80\x80\xAF", "Invalid UTF8 character in string: f0 80 80 af"},
        {"\xF0\x8F\xBF\xBF", "Invalid UTF8 character in string: f0 8f bf bf"},
        // Surrogates and codes beyond U+10FFFF.
        {"ok\xED\xA0\x80", "Invalid UTF8 character in string: ed a0 80"},
        {"\xF4\x90\x80\x80", "Invalid UTF8 character in string: f4 90 80 80"},
        {"\xF7\xBF\xBF\xBF", "Invalid UTF8 character in string: f7 bf bf bf"},
        // Stray and unknown lead bytes.
        {"\x80", "Invalid UTF8 character in string: 80"},
        {"ab\xBF\x41", "Invalid UTF8 character in string: bf 41"},
        {"\xF8\x88\x80\x80\x80", "Invalid UTF8 character in string: f8 88 80 80"},
        {"\xFF", "Invalid UTF8 character in string: ff"},
        // Sequences cut short: by the end, by another character, by a NUL.
        {"ab\xC3", "Invalid UTF8 character in string: c3"},
        {"\xE2\x82", "Invalid UTF8 character in string: e2 82"},
        {"\xC3"
         "A",
         "Invalid UTF8 character in string: c3 41"},
        {std::string("\xE2\x82\0z", 4), "Invalid UTF8 character in string: e2 82 00 7a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toLocaleError(c.text), c.error);
        EXPECT_EQ(warnings(), Warnings());
    }
}

TEST_F(NameConversion, AConversionStopsAtTheFirstNul) {
    ASSERT_TRUE(useLocale("C.utf8"));
    EXPECT_EQ(toLocale(std::string("ab\0\xC0\xAF", 5)), "ab");
    EXPECT_EQ(warnings(), Warnings());
}

// The C locale knows nothing beyond ASCII: well-formed UTF-8 passes as it is, both ways,
// and anything else is refused rather than shown as something else.
TEST_F(NameConversion, TheCLocaleTakesWellFormedUTF8AsItIs) {
    for (const char* name : {"C", "POSIX"}) {
        ASSERT_TRUE(useLocale(name));
        for (const char* text : {"caf\xC3\xA9 ok", "\xE2\x82\xAC 5", "plain ascii", ""})
            expectUnchanged(text);
    }
    ASSERT_TRUE(useLocale("C"));
    // A hidden slash stays hidden in any locale.
    EXPECT_EQ(toLocaleError("..\xC0\xAF"), "Invalid UTF8 character in string: c0 af");
    EXPECT_EQ(VantleBaseInterface::localeToUTF8(nullptr), "");
    EXPECT_EQ(warnings(), Warnings());
}

TEST_F(NameConversion, ATextTheLocaleCannotDecodeIsRefusedSayingWhere) {
    ASSERT_TRUE(useLocale("C"));
    struct Case {
        const char* text;
        std::string error;
    };
    // The error shows the bytes that are there, never what lies past the text.
    const Case cases[] = {
        {"ab\xE9", "Invalid character for locale C: e9"},
        {"a\xE9zzzz", "Invalid character for locale C: e9 7a 7a 7a"},
        {"\xFF\xFE", "Invalid character for locale C: ff fe"},
        {"caf\xC3", "Invalid character for locale C: c3"},
    };
    for (const Case& c : cases) {
        // Exactly the text's bytes and its NUL, so that a read past them shows up.
        std::vector<char> exact(c.text, c.text + std::char_traits<char>::length(c.text) + 1);
        EXPECT_EQ(toUTF8Error(exact.data()), c.error);
    }
    EXPECT_EQ(warnings(), Warnings());
}

#ifdef VANTLE_TEST_LOCALE_DIR
class Latin1NameConversion : public NameConversion {
protected:
    void SetUp() override {
        setenv("LOCPATH", VANTLE_TEST_LOCALE_DIR, 1);
        const bool found = useLocale("en_US.ISO-8859-1");
        unsetenv("LOCPATH");
        if (!found)
            GTEST_SKIP() << "no Latin-1 locale: localedef and the locale sources (Debian "
                            "package locales) make it when the build is configured";
    }
};

TEST_F(Latin1NameConversion, Latin1AndUTF8ConvertIntoEachOther) {
    EXPECT_EQ(VantleBaseInterface::localeToUTF8("caf\xE9"), "caf\xC3\xA9");
    EXPECT_EQ(toLocale("caf\xC3\xA9"), "caf\xE9");
    for (int byte = 1; byte <= 0xFF; ++byte) {
        const std::string latin1(1, static_cast<char>(byte));
        EXPECT_EQ(toLocale(VantleBaseInterface::localeToUTF8(latin1.c_str())), latin1) << byte;
    }
    EXPECT_EQ(warnings(), Warnings());
}

TEST_F(Latin1NameConversion, ACharacterBeyondLatin1IsRefusedRatherThanChanged) {
    EXPECT_EQ(toLocaleError("5 \xE2\x82\xAC"),
              "Cannot convert Unicode character 0x20ac to locale en_US.ISO-8859-1");
    EXPECT_EQ(warnings(), Warnings());
}
#endif

}  // namespace

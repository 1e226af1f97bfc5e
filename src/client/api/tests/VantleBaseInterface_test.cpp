#include "types/VantleBaseInterface.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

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

TEST_F(NameConversion, MalformedUTF8EndsTheConversionWithOneWarning) {
    ASSERT_TRUE(useLocale("C.utf8"));
    struct Case {
        std::string text;
        std::string expected;
        std::string warning;
    };
    const Case cases[] = {
        // Overlong forms: a hidden NUL, a hidden slash, in two, three and four bytes.
        {"a\xC0\x80z", "a", "Invalid UTF8 character in string: c0 80 7a"},
        {"..\xC0\xAF..", "..", "Invalid UTF8 character in string: c0 af 2e 2e"},
        {"\xC1\xBF", "", "Invalid UTF8 character in string: c1 bf"},
        {"x\xE0\x80\xAF", "x", "Invalid UTF8 character in string: e0 80 af"},
        {"\xF0\x80\x80\xAF", "", "Invalid UTF8 character in string: f0 80 80 af"},
        {"\xF0\x8F\xBF\xBF", "", "Invalid UTF8 character in string: f0 8f bf bf"},
        // Surrogates and codes beyond U+10FFFF.
        {"ok\xED\xA0\x80", "ok", "Invalid UTF8 character in string: ed a0 80"},
        {"\xF4\x90\x80\x80", "", "Invalid UTF8 character in string: f4 90 80 80"},
        {"\xF7\xBF\xBF\xBF", "", "Invalid UTF8 character in string: f7 bf bf bf"},
        // Stray and unknown lead bytes.
        {"\x80", "", "Invalid UTF8 character in string: 80"},
        {"ab\xBF\x41", "ab", "Invalid UTF8 character in string: bf 41"},
        {"\xF8\x88\x80\x80\x80", "", "Invalid UTF8 character in string: f8 88 80 80"},
        {"\xFF", "", "Invalid UTF8 character in string: ff"},
        // Sequences cut short: by the end, by another character, by a NUL.
        {"ab\xC3", "ab", "Invalid UTF8 character in string: c3"},
        {"\xE2\x82", "", "Invalid UTF8 character in string: e2 82"},
        {"\xC3"
         "A",
         "", "Invalid UTF8 character in string: c3 41"},
        {std::string("\xE2\x82\0z", 4), "", "Invalid UTF8 character in string: e2 82 00 7a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toLocale(c.text), c.expected);
        EXPECT_EQ(warnings(), Warnings{c.warning});
    }
}

TEST_F(NameConversion, AConversionStopsAtTheFirstNul) {
    ASSERT_TRUE(useLocale("C.utf8"));
    EXPECT_EQ(toLocale(std::string("ab\0\xC0\xAF", 5)), "ab");
    EXPECT_EQ(warnings(), Warnings());
}

TEST_F(NameConversion, CharactersTheLocaleCannotHoldBecomeQuestionMarks) {
    ASSERT_TRUE(useLocale("C"));
    EXPECT_EQ(toLocale("caf\xC3\xA9 ok"), "caf? ok");
    EXPECT_EQ(warnings(), (Warnings{"Cannot convert Unicode character 0xe9 to locale C",
                                    "Source UTF8: c3 a9 20 6f"}));
    // A hidden slash stays hidden in any locale.
    EXPECT_EQ(toLocale("..\xC0\xAF"), "..");
}

TEST_F(NameConversion, AnUndecodableByteEndsTheTextWithAQuestionMark) {
    ASSERT_TRUE(useLocale("C"));
    struct Case {
        const char* text;
        std::string expected;
        std::string warning;
    };
    // The warning shows the bytes that are there, never what lies past the text.
    const Case cases[] = {
        {"ab\xE9", "ab?", "Invalid character for locale C: e9"},
        {"a\xE9zzzz", "a?", "Invalid character for locale C: e9 7a 7a 7a"},
        {"\xFF\xFE", "?", "Invalid character for locale C: ff fe"},
    };
    for (const Case& c : cases) {
        // Exactly the text's bytes and its NUL, so that a read past them shows up.
        std::vector<char> exact(c.text, c.text + std::char_traits<char>::length(c.text) + 1);
        EXPECT_EQ(VantleBaseInterface::localeToUTF8(exact.data()), c.expected);
        EXPECT_EQ(warnings(), Warnings{c.warning});
    }
    EXPECT_EQ(VantleBaseInterface::localeToUTF8("plain ascii"), "plain ascii");
    EXPECT_EQ(VantleBaseInterface::localeToUTF8(nullptr), "");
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

TEST_F(Latin1NameConversion, CharactersBeyondLatin1BecomeQuestionMarks) {
    EXPECT_EQ(toLocale("5 \xE2\x82\xAC"), "5 ?");
    EXPECT_EQ(warnings(), (Warnings{"Cannot convert Unicode character 0x20ac to locale "
                                    "en_US.ISO-8859-1",
                                    "Source UTF8: e2 82 ac"}));
}
#endif

}  // namespace

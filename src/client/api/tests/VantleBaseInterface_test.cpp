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

// The locales in which names pass in UTF-8 as they are, each under two spellings: the
// spelling never changes an answer.
const char* const kUTF8Locales[] = {"C.UTF-8", "C.utf8", "C", "POSIX"};

TEST_F(NameConversion, WellFormedUTF8PassesBothWaysUnchangedInEveryUTF8Locale) {
    for (const char* locale : kUTF8Locales) {
        SCOPED_TRACE(locale);
        ASSERT_TRUE(useLocale(locale));
        EXPECT_TRUE(VantleBaseInterface::takesUTF8AsItIs());
        for (const char* text :
             {"", "plain", "caf\xC3\xA9", "\xE2\x82\xAC 5", "\xF0\x9F\x8E\xAC take 1",
              "\xEF\xBF\xBF\xF4\x8F\xBF\xBF\xC2\x80\xE0\xA0\x80"})
            expectUnchanged(text);
        EXPECT_EQ(VantleBaseInterface::localeToUTF8(nullptr), "");
    }
}

// A name from a server that is not well-formed UTF-8 is shown with "?" for each malformed
// character, with a warning that shows it, and the conversion goes on after it: the call
// that brought the name does not fail for it.
TEST_F(NameConversion, AMalformedCharacterFromTheServerBecomesAQuestionMark) {
    struct Case {
        std::string text;
        std::string shown;
        Warnings warnings;
    };
    auto invalid = [](const char* bytes) {
        return std::string("Invalid UTF8 character in string: ") + bytes;
    };
    const Case cases[] = {
        // Overlong forms: a hidden NUL, a hidden slash, in two, three and four bytes.
        {"a\xC0\x80z", "a??z", {invalid("c0 80 7a 00"), invalid("80 7a 00 00")}},
        {"..\xC0\xAF..", "..??..", {invalid("c0 af 2e 2e"), invalid("af 2e 2e 00")}},
        {"x\xE0\x80\xAF",
         "x???",
         {invalid("e0 80 af 00"), invalid("80 af 00 00"), invalid("af 00 00 00")}},
        {"\xF0\x8F\xBF\xBFz",
         "????z",
         {invalid("f0 8f bf bf"), invalid("8f bf bf 7a"), invalid("bf bf 7a 00"),
          invalid("bf 7a 00 00")}},
        // A surrogate and a code beyond U+10FFFF.
        {"ok\xED\xA0\x80",
         "ok???",
         {invalid("ed a0 80 00"), invalid("a0 80 00 00"), invalid("80 00 00 00")}},
        {"\xF4\x90\x80\x80",
         "????",
         {invalid("f4 90 80 80"), invalid("90 80 80 00"), invalid("80 80 00 00"),
          invalid("80 00 00 00")}},
        // Stray and unknown lead bytes, each one character.
        {"\x80", "?", {invalid("80 00 00 00")}},
        {"ab\xBF\x41", "ab?A", {invalid("bf 41 00 00")}},
        {"bad\xFF", "bad?", {invalid("ff 00 00 00")}},
        // Sequences cut short, by the end, by another character or by a NUL, are one
        // character each; what cut them is kept.
        {"ab\xC3", "ab?", {invalid("c3 00 00 00")}},
        {"\xE2\x82", "?", {invalid("e2 82 00 00")}},
        {"\xE2\x82\xC3\xA9", "?\xC3\xA9", {invalid("e2 82 c3 a9")}},
        {"\xC3"
         "A",
         "?A",
         {invalid("c3 41 00 00")}},
        {std::string("\xF0\x9F\x8E\0z", 5), "?", {invalid("f0 9f 8e 00")}},
    };
    for (const char* locale : kUTF8Locales) {
        SCOPED_TRACE(locale);
        ASSERT_TRUE(useLocale(locale));
        for (const Case& c : cases) {
            EXPECT_EQ(toLocale(c.text), c.shown);
            EXPECT_EQ(warnings(), c.warnings) << c.shown;
        }
    }
}

TEST_F(NameConversion, AConversionStopsAtTheFirstNul) {
    for (const char* locale : kUTF8Locales) {
        ASSERT_TRUE(useLocale(locale));
        EXPECT_EQ(toLocale(std::string("ab\0\xC0\xAF", 5)), "ab") << locale;
        EXPECT_EQ(warnings(), Warnings());
    }
}

// A name the user gives that is not valid in the locale is refused whole, saying where:
// storing something else in its place would lose it, and no invalid UTF-8 goes onto the
// wire.
TEST_F(NameConversion, ANameTheLocaleCannotReadIsRefusedSayingWhere) {
    struct Case {
        const char* text;
        std::string error;  // after "Invalid character for locale <name>: "
    };
    // The error shows the bytes that are there, never what lies past the text.
    const Case cases[] = {
        {"ab\xE9", "e9"},
        {"a\xE9zzzz", "e9 7a 7a 7a"},
        {"\xFF\xFE", "ff fe"},
        {"caf\xC3", "c3"},
        {"bad\xFF", "ff"},
        {"..\xC0\xAF", "c0 af"},
        {"ok\xED\xA0\x80", "ed a0 80"},
    };
    for (const char* locale : kUTF8Locales) {
        SCOPED_TRACE(locale);
        ASSERT_TRUE(useLocale(locale));
        for (const Case& c : cases) {
            // Exactly the text's bytes and its NUL, so that a read past them shows up.
            std::vector<char> exact(c.text, c.text + std::char_traits<char>::length(c.text) + 1);
            EXPECT_EQ(toUTF8Error(exact.data()), std::string("Invalid character for locale ") +
                                                     std::setlocale(LC_CTYPE, nullptr) + ": " +
                                                     c.error);
        }
        EXPECT_EQ(warnings(), Warnings());
    }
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

// A name from a server that Latin-1 cannot hold is shown with "?" for each character
// beyond it, with the warnings that name it; one the user gives is refused.
TEST_F(Latin1NameConversion, ACharacterBeyondLatin1BecomesAQuestionMark) {
    EXPECT_EQ(toLocale("5 \xE2\x82\xAC caf\xC3\xA9"), "5 ? caf\xE9");
    EXPECT_EQ(warnings(), (Warnings{"Cannot convert Unicode character 0x20ac to locale "
                                    "en_US.ISO-8859-1",
                                    "Source UTF8: e2 82 ac 20"}));
    EXPECT_EQ(toLocale("a\xC0\xAF"), "a??");
    EXPECT_EQ(warnings().size(), 2u);
    EXPECT_FALSE(VantleBaseInterface::takesUTF8AsItIs());
}
#endif

}  // namespace

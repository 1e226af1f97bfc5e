/*
 * Checks how a setting gets its value from the environment, how registrations change it at run
 * time, and how the registry lists, searches and prints registrations. Many cases go through
 * readWith, which sets one shared variable, reads it through a fresh holder and registration, and
 * clears it again. Warnings gather in g_warnings through a handler that a scope guard installs.
 * Three tests start themselves again as a child process, because they depend on the environment at
 * program start or could hang. A value is kept once read, so the variable has to be set before the
 * first read.
 */
#include "envVar.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "CoSettingWarnings.h"

namespace Vantle {
namespace {

// Settings usable by other files' static initialisers before their own ran.
template <typename T>
constexpr bool constructedAtCompileTime(typename EnvVar<T>::Default value) {
    // The third argument makes the setting read-only, as the VANTLE_TEST_RO case below shows.
    EnvVar<T> holder("VANTLE_TEST_CONSTANT", value, true);
    // The type codes are 1 for text, 2 for bool and 3 for int, so this holds for each; what counts
    // is that the constructor and getType can run in a constant expression.
    return holder.getType() > 0;
}
static_assert(constructedAtCompileTime<int>(1));
static_assert(constructedAtCompileTime<bool>(true));
static_assert(constructedAtCompileTime<std::string>("text"));
// With no destructor to run at exit, a static text setting stays readable from the destructors of
// other statics.
static_assert(std::is_trivially_destructible_v<EnvVar<std::string>>);

// Read by the static initialisers of this program, before main.
EnvVar<int> s_startupInt("VANTLE_TEST_STARTUP_INT", 5);
// This registration fixes the value before main. It also means the process registry already has an
// entry when the tests begin.
RegEnvVar<int> s_startupIntReg("startup.cpp", s_startupInt);

// Shared by many tests, so each one that sets it also unsets it before it ends.
constexpr char kVarName[] = "VANTLE_TEST_ENVVAR";

// The value a fresh registered setting reads with the variable set to `text` (unset
// when null).
template <typename T>
T readWith(const char* text, typename EnvVar<T>::Default defaultValue) {
    if (text != nullptr)
        setenv(kVarName, text, 1);
    else
        unsetenv(kVarName);
    // A fresh holder per call: a reused one would keep the value of the previous case.
    EnvVar<T> holder(kVarName, defaultValue);
    // Declared after the holder, so it is destroyed first, while the holder it refers to still
    // exists.
    RegEnvVar<T> reg("test.cpp", holder);
    T value = holder.getValue();
    unsetenv(kVarName);
    return value;
}

// The warnings the settings said, as a tool's handler receives them.
std::vector<std::string> g_warnings;
// The text is copied into a string, so it need not outlive the call.
void keepWarning(const char* text) {
    g_warnings.emplace_back(text);
}

// Installs keepWarning for the life of the object, so a test that ends early still takes it off
// again.
struct KeptWarnings {
    KeptWarnings() {
        // Cleared before the handler is set: a warning held since program start may arrive once
        // there is a handler, and clearing afterwards could lose it.
        g_warnings.clear();
        CoSettingWarnings::setHandler(&keepWarning);
    }
    ~KeptWarnings() { CoSettingWarnings::setHandler(nullptr); }
};

// No row has 7 as its own number, so a result of 7 means that the default was used. The unset row
// does so silently, the unusable texts with a warning. "010" gives 10, so a leading zero does not
// mean octal.
TEST(EnvVar, IntegerIsAWholeDecimalNumberElseTheDefaultWithAWarning) {
    KeptWarnings kept;
    const struct {
        const char* text;
        int expected;
        bool warned;
    } cases[] = {
        {nullptr, 7, false},
        {"-3", -3, false},
        {"  42", 42, false},
        {"42 ", 42, false},
        {"010", 10, false},
        {"2147483647", INT_MAX, false},
        {"-2147483648", INT_MIN, false},
        // Not what atoi would make of them (12, 0, 0, 0 and a clamped bound): the default.
        {"12abc", 7, true},
        {"abc", 7, true},
        {"", 7, true},
        {"0x10", 7, true},
        {"99999999999", 7, true},
        {"-99999999999", 7, true},
    };
    for (const auto& c : cases) {
        // A std::string cannot be built from a null pointer, so the unset row gets a label for
        // failure messages.
        const std::string shown = c.text != nullptr ? c.text : "(unset)";
        g_warnings.clear();
        EXPECT_EQ(readWith<int>(c.text, 7), c.expected) << shown;
        if (c.warned) {
            // Comparing the whole list also proves that there was exactly one warning.
            EXPECT_EQ(g_warnings, std::vector<std::string>{std::string(kVarName) + "='" + c.text +
                                                           "' is not a whole number: its default, "
                                                           "7, is used instead"})
                << shown;
        } else {
            EXPECT_TRUE(g_warnings.empty()) << shown;
        }
    }
    // Said once, however often the setting is read again.
    g_warnings.clear();
    // The loop above already warned about 'abc'. This read uses a new holder and is still quiet,
    // so what has been said is remembered outside the holder.
    EXPECT_EQ(readWith<int>("abc", 7), 7);
    EXPECT_TRUE(g_warnings.empty());
}

// Texts other than the three false ones count as true, even "no", "off" and "00". Case and blanks
// matter: "False" and " false" are true as well.
TEST(EnvVar, BooleanIsFalseOnlyForFalseFALSEAndZero) {
    KeptWarnings kept;
    const std::vector<std::pair<const char*, bool>> cases = {
        {"", true},    {"no", true},     {"False", true}, {"1", true},
        {"off", true}, {"FALSE", false}, {"0", false},    {"false", false},
        {"00", true},  {" false", true}, {"true", true},  {"TRUE", true},
    };
    for (const auto& [text, expected] : cases) {
        g_warnings.clear();
        // Read with both defaults, so that a result which merely repeats the default would fail
        // one of the two.
        EXPECT_EQ(readWith<bool>(text, false), expected) << text;
        EXPECT_EQ(readWith<bool>(text, true), expected) << text;
        // A text that may not mean what it reads as is told once, with what it is taken as.
        const std::string plain = text;
        if (plain == "1" || plain == "0" || plain == "false" || plain == "FALSE" ||
            plain == "true" || plain == "TRUE") {
            EXPECT_TRUE(g_warnings.empty()) << text;
        } else {
            // The text was read twice above, yet one warning is expected, which checks that it is
            // not repeated.
            EXPECT_EQ(g_warnings, std::vector<std::string>{std::string(kVarName) + "='" + text +
                                                           "' is taken as true: only 'false', "
                                                           "'FALSE' and '0' switch it off"})
                << text;
        }
    }
    // Unset is tested apart from the table, whose loop builds a string from each text; here the
    // default comes back as it is.
    EXPECT_FALSE(readWith<bool>(nullptr, false));
    EXPECT_TRUE(readWith<bool>(nullptr, true));
}

TEST(EnvVar, TextIsKeptUnchangedAndEmptyWhenSetEmpty) {
    // The %s must come back untouched, which shows that the text is not used as a format.
    EXPECT_EQ(readWith<std::string>("x y %s", "dflt"), "x y %s");
    // Set but empty is a value of its own for text, while an integer setting falls back to its
    // default.
    EXPECT_EQ(readWith<std::string>("", "dflt"), "");
    EXPECT_EQ(readWith<std::string>(nullptr, "dflt"), "dflt");
}

TEST(EnvVar, ValueIsReadOnceAndLaterEnvironmentChangesAreNotSeen) {
    setenv(kVarName, "3", 1);
    EnvVar<int> holder(kVarName, 1);
    EXPECT_EQ(holder.getValue(), 3);
    setenv(kVarName, "4", 1);
    // The variable now holds 4, but the first read already fixed 3.
    EXPECT_EQ(holder.getValue(), 3);
    unsetenv(kVarName);
}

// The parent checks the default, then runs this test twice in a child whose environment holds the
// variable from the start. In the child the value must already be fixed when the test body begins.
TEST(EnvVar, StaticSettingIsReadBeforeMainFromTheEnvironmentOfTheProcess) {
    if (Vantle::test::isTestChild()) {
        // The expected value comes through the environment as well.
        setenv("VANTLE_TEST_STARTUP_INT", "1000", 1);
        // For the child given 41, the change to 1000 comes too late and 41 is still expected.
        EXPECT_EQ(s_startupInt.getValue(), std::atoi(std::getenv("VANTLE_TEST_EXPECTED")));
        return;
    }
    // Holds as long as the variable is not set in the environment the test program is started
    // from.
    EXPECT_EQ(s_startupInt.getValue(), 5);
    for (const char* value : {"41", "-2"}) {
        // The name has to match this test's suite and name, so renaming the test means changing it
        // here too.
        auto child = Vantle::test::runThisTest(
            "EnvVar.StaticSettingIsReadBeforeMainFromTheEnvironmentOfTheProcess",
            {std::string("VANTLE_TEST_STARTUP_INT=") + value,
             std::string("VANTLE_TEST_EXPECTED=") + value});
        // A failure in the child shows here just as an exit code, so its output is added to the
        // message.
        EXPECT_EQ(child.exitCode(), 0) << child.out << child.err;
    }
}

TEST(EnvVar, AWarningOfTheStartIsKeptForTheHandlerInstalledLater) {
    if (Vantle::test::isTestChild()) {
        // Installed long after 'abc' was read at start, when this program had set no handler yet.
        KeptWarnings kept;
        EXPECT_EQ(s_startupInt.getValue(), 5);
        EXPECT_EQ(g_warnings,
                  std::vector<std::string>{"VANTLE_TEST_STARTUP_INT='abc' is not a whole number: "
                                           "its default, 5, is used instead"});
        return;
    }
    // The text must be in the environment before the program starts, which takes a new process.
    auto child =
        Vantle::test::runThisTest("EnvVar.AWarningOfTheStartIsKeptForTheHandlerInstalledLater",
                                  {"VANTLE_TEST_STARTUP_INT=abc"});
    EXPECT_EQ(child.exitCode(), 0) << child.out << child.err;
}

// A text setting that the handler below reads: under the settings' lock, as every text.
EnvVar<std::string> s_readByHandler("VANTLE_TEST_READ_BY_HANDLER", "read");

// The handler may read a setting while it is told of another's value: the warning is said
// once the settings' lock is released (said under it, the read waited for ever).
TEST(EnvVar, AHandlerToldOfASettingMayReadASetting) {
    // The handler runs in a child because a deadlock there would otherwise block the whole test
    // program.
    if (Vantle::test::isTestChild()) {
        g_warnings.clear();
        // A lambda without captures converts to the plain function pointer; what it uses lives at
        // namespace scope.
        CoSettingWarnings::setHandler([](const char* text) {
            // The read inside the handler is the point of the test. Its result, "read", is added
            // to the warning to prove that it finished.
            g_warnings.push_back(std::string(text) + " / " + s_readByHandler.getValue());
        });
        // The integer test may already have used up the warning for 'abc' in the parent; the child
        // has not said it yet.
        EXPECT_EQ(readWith<int>("abc", 7), 7);
        EXPECT_TRUE(readWith<bool>("yes", false));
        CoSettingWarnings::setHandler(nullptr);
        EXPECT_EQ(g_warnings,
                  (std::vector<std::string>{
                      std::string(kVarName) +
                          "='abc' is not a whole number: its default, 7, is used instead / read",
                      std::string(kVarName) +
                          "='yes' is taken as true: only 'false', 'FALSE' and '0' switch it off "
                          "/ read"}));
        return;
    }
    auto child =
        Vantle::test::runThisTest("EnvVar.AHandlerToldOfASettingMayReadASetting", {}, 10000);
    // Checked apart from the exit code, so that a deadlock is reported as such.
    EXPECT_FALSE(child.timedOut) << "hung";
    EXPECT_EQ(child.exitCode(), 0) << child.out << child.err;
}

TEST(EnvVar, RegisteredViewReloadsAfterItWasDestroyed) {
    setenv(kVarName, "1", 1);
    EnvVar<int> holder(kVarName, 0);
    {
        RegEnvVar<int> reg("test.cpp", holder);
        reg.dynSetValue(5);
        EXPECT_EQ(holder.getValue(), 5);
    }
    // Without its registration the setting goes back to the environment: 1, neither the 5 set at
    // run time nor the default 0. The variable must therefore stay set until after this line.
    EXPECT_EQ(holder.getValue(), 1);
    unsetenv(kVarName);
}

// ---- run-time changes ----

struct CallbackLog {
    // Tags in the order in which the callbacks ran.
    std::vector<int> calls;
};

// User data for recordCall: the tag tells which setting called, so several can share one log.
struct Tagged {
    // Not owned; the log must live as long as a callback can run.
    CallbackLog* log;
    int tag;
};

// The cast is unchecked, so a setting using this callback must pass a Tagged as its user data.
void recordCall(void* userData) {
    auto* tagged = static_cast<Tagged*>(userData);
    tagged->log->calls.push_back(tagged->tag);
}

TEST(EnvVar, DynSetValueChangesTheValueAndCallsTheCallbackOnEveryChange) {
    CallbackLog log;
    Tagged tag{&log, 1};
    EnvVar<int> holder("VANTLE_TEST_DYN", 2, false, &recordCall, &tag);
    RegEnvVar<int> reg("test.cpp", holder);
    reg.dynSetValue(9);
    EXPECT_EQ(holder.getValue(), 9);
    // Setting the same value again counts as a change: two calls are expected, not one.
    reg.dynSetValue(9);
    EXPECT_EQ(log.calls.size(), 2u);

    EnvVar<std::string> text("VANTLE_TEST_DYN_TEXT", "a");
    RegEnvVar<std::string> textReg("test.cpp", text);
    // A literal converts to bool more readily than to std::string, so without care in the
    // overloads it would be taken as a bool.
    textReg.dynSetValue("literal goes to the text form");
    EXPECT_EQ(text.getValue(), "literal goes to the text form");
}

TEST(EnvVar, ReadOnlyVariableIgnoresChangesAndCallsNoCallback) {
    CallbackLog log;
    Tagged tag{&log, 1};
    EnvVar<bool> holder("VANTLE_TEST_RO", true, true, &recordCall, &tag);
    RegEnvVar<bool> reg("test.cpp", holder);
    EXPECT_TRUE(reg.isReadOnly());
    // Both ways of changing a value are tried, through the registration and through the holder.
    reg.dynSetValue(false);
    holder.setValue(false);
    EXPECT_TRUE(holder.getValue());
    EXPECT_TRUE(log.calls.empty());
}

TEST(EnvVar, SetValueChangesEveryRegistrationOfTheNameInRegistryOrder) {
    CallbackLog log;
    Tagged first{&log, 1};
    Tagged second{&log, 2};
    EnvVar<std::string> a("VANTLE_TEST_TWICE", "a", false, &recordCall, &first);
    EnvVar<std::string> b("VANTLE_TEST_TWICE", "b", false, &recordCall, &second);
    // Static: an unregistered text setting keeps its value for the life of the process.
    static EnvVar<std::string> unregistered("VANTLE_TEST_NOT_REGISTERED", "u");
    // The order of these two registrations decides the order of the callbacks checked below.
    RegEnvVar<std::string> regA("a.cpp", a);
    RegEnvVar<std::string> regB("b.cpp", b);

    // Called on b, but it works by name, so a changes too and both callbacks run.
    b.setValue("new");
    EXPECT_EQ(a.getValue(), "new");
    EXPECT_EQ(b.getValue(), "new");
    EXPECT_EQ(log.calls, (std::vector<int>{1, 2}));

    // The change reaches settings through their registrations; this one has none and keeps "u".
    unregistered.setValue("changed");
    EXPECT_EQ(unregistered.getValue(), "u");
}

// ---- registry ----

TEST(EnvVarRegistry, RemoveTakesTheFirstEqualEntryAndKeepsTheOrder) {
    EnvVar<int> x("VANTLE_TEST_X", 1);
    EnvVar<int> y("VANTLE_TEST_Y", 2);
    RegEnvVar<int> regX("x.cpp", x);
    RegEnvVar<int> regY("y.cpp", y);
    // A separate registry, so positions do not depend on what else the process has registered.
    EnvVarRegistryImp registry;
    registry.add(&regX);
    registry.add(&regY);
    registry.add(&regX);
    // A null entry is ignored, so the count below is 3 and not 4.
    registry.add(nullptr);
    ASSERT_EQ(registry.getNumElements(), 3);

    // From X, Y, X the first X goes, leaving Y, X.
    registry.remove(&regX);
    ASSERT_EQ(registry.getNumElements(), 2);
    EXPECT_EQ(registry.getEnvVar(0), &regY);
    EXPECT_EQ(registry.getEnvVar(1), &regX);

    EnvVar<int> z("VANTLE_TEST_Z", 3);
    RegEnvVar<int> regZ("z.cpp", z);
    // Removing an entry that was never added changes nothing.
    registry.remove(&regZ);
    EXPECT_EQ(registry.getNumElements(), 2);
}

TEST(EnvVarRegistry, RegisteredVariablesEnterTheProcessRegistryAndLeaveIt) {
    EnvVarRegistryImp* registry = EnvVarRegistryImp::getInstance();
    ASSERT_EQ(registry, EnvVarRegistryImp::getInstance());
    // Not assumed to be zero, since the static registration above is already in.
    int before = registry->getNumElements();
    {
        EnvVar<int> holder("VANTLE_TEST_ENTERS", 1);
        RegEnvVar<int> reg("test.cpp", holder);
        ASSERT_EQ(registry->getNumElements(), before + 1);
        // Indexes start at 0, so the old count is the position of the newly appended entry.
        EXPECT_EQ(registry->getEnvVar(before), &reg);
    }
    EXPECT_EQ(registry->getNumElements(), before);
}

TEST(EnvVarRegistry, FieldsAreWrittenAsTextCutTo127Characters) {
    const std::string longText(200, 'v');
    // The %s in the name would show if a name were ever used as a format.
    EnvVar<int> number("VANTLE_%s_NUMBER", -4);
    EnvVar<bool> flag("VANTLE_TEST_FLAG", false);
    EnvVar<std::string> text("VANTLE_TEST_TEXT", "short");
    RegEnvVar<int> numberReg("dir/number.cpp", number);
    RegEnvVar<bool> flagReg("flag.cpp", flag);
    RegEnvVar<std::string> textReg("text.cpp", text);
    // Changed so that value and default differ, which shows that the two fields are read
    // separately.
    flagReg.dynSetValue(true);
    textReg.dynSetValue(longText);

    EnvVarRegistryImp registry;
    registry.add(&numberReg);
    registry.add(&flagReg);
    registry.add(&textReg);

    auto field = [&](int which, int index) {
        // Filled beforehand, so a call that wrote nothing would be noticed.
        char buffer[EnvVarRegistryImp::kFieldBufferSize] = "garbage";
        registry.getFieldValueAsStr(buffer, which, index);
        return std::string(buffer);
    };
    EXPECT_EQ(field(EnvVarRegistryImp::NAME_FIELD, 0), "VANTLE_%s_NUMBER");
    EXPECT_EQ(field(EnvVarRegistryImp::VALUE_FIELD, 0), "-4");
    EXPECT_EQ(field(EnvVarRegistryImp::DEFAULT_VALUE_FIELD, 0), "-4");
    EXPECT_EQ(field(EnvVarRegistryImp::FILE_FIELD, 0), "dir/number.cpp");
    EXPECT_EQ(field(EnvVarRegistryImp::VALUE_FIELD, 1), "true");
    EXPECT_EQ(field(EnvVarRegistryImp::DEFAULT_VALUE_FIELD, 1), "false");
    EXPECT_EQ(field(EnvVarRegistryImp::VALUE_FIELD, 2), longText.substr(0, 127));
    EXPECT_EQ(field(EnvVarRegistryImp::DEFAULT_VALUE_FIELD, 2), "short");
    // A null buffer must be accepted; getting past this call is the whole check.
    registry.getFieldValueAsStr(nullptr, EnvVarRegistryImp::NAME_FIELD, 0);

    EXPECT_EQ(numberReg.getType(), 3);
    EXPECT_EQ(flagReg.getType(), 2);
    EXPECT_EQ(textReg.getType(), 1);
}

TEST(EnvVarRegistry, ValueTextsAreCutToTheBufferSize) {
    EnvVar<std::string> text("VANTLE_TEST_CUT", "hello");
    RegEnvVar<std::string> reg("test.cpp", text);
    char buffer[8] = "xxxxxxx";
    // The size includes the closing null: 3 leaves room for "he", 1 for an empty string.
    reg.getValueStr(buffer, 3);
    EXPECT_STREQ(buffer, "he");
    reg.getDefaultValueStr(buffer, 1);
    EXPECT_STREQ(buffer, "");
    // The call before left a null here, so a marker is needed to see that size 0 writes nothing at
    // all.
    buffer[0] = 'x';
    reg.getValueStr(buffer, 0);
    EXPECT_EQ(buffer[0], 'x');
}

// The last argument switches both rules at once: true wants the whole field equal in the same
// case, false accepts a part of it in any case.
TEST(EnvVarRegistry, SearchMatchesExactlyOrAsSubstringInAnyCase) {
    EnvVar<int> upper("VANTLE_TEST_ALPHA", 1);
    EnvVar<int> lower("VANTLE_TEST_alphabet", 2);
    // Has ALPHA in its value but not in its name, so it would turn up if a name search also looked
    // at values.
    EnvVar<std::string> other("VANTLE_TEST_OMEGA", "ALPHA value");
    RegEnvVar<int> upperReg("s.cpp", upper);
    RegEnvVar<int> lowerReg("s.cpp", lower);
    RegEnvVar<std::string> otherReg("s.cpp", other);
    EnvVarRegistryImp* registry = EnvVarRegistryImp::getInstance();

    // Turns positions into names, since the positions depend on what else is registered.
    auto names = [&](const char* pattern, int field, bool caseSensitive) {
        std::vector<std::string> found;
        for (int index : registry->search(pattern, field, caseSensitive))
            found.emplace_back(registry->getEnvVar(index)->getName());
        return found;
    };
    using Names = std::vector<std::string>;
    EXPECT_EQ(names("alpha", EnvVarRegistryImp::NAME_FIELD, false),
              (Names{"VANTLE_TEST_ALPHA", "VANTLE_TEST_alphabet"}));
    EXPECT_EQ(names("VANTLE_TEST_ALPHA", EnvVarRegistryImp::NAME_FIELD, true),
              (Names{"VANTLE_TEST_ALPHA"}));
    // No name equals "ALPHA" as a whole, so the exact search finds nothing.
    EXPECT_EQ(names("ALPHA", EnvVarRegistryImp::NAME_FIELD, true), Names{});
    EXPECT_EQ(names("alpha v", EnvVarRegistryImp::VALUE_FIELD, false),
              (Names{"VANTLE_TEST_OMEGA"}));
    EXPECT_EQ(names("s.cpp", EnvVarRegistryImp::FILE_FIELD, true).size(), 3u);
    // An empty or null pattern matches nothing, rather than everything.
    EXPECT_TRUE(registry->search("", EnvVarRegistryImp::NAME_FIELD, false).empty());
    EXPECT_TRUE(registry->search(nullptr, EnvVarRegistryImp::NAME_FIELD, false).empty());
}

TEST(EnvVarRegistry, PrintAndDumpWriteFileNameAndValueLines) {
    EnvVar<bool> flag("VANTLE_TEST_PRINT_FLAG", true);
    EnvVar<std::string> text("VANTLE_TEST_PRINT_TEXT", "some text");
    RegEnvVar<bool> flagReg("dir/flag.cpp", flag);
    RegEnvVar<std::string> textReg("text.cpp", text);

    std::ostringstream printed;
    EXPECT_EQ(&flagReg.print(printed), &printed);
    // A bool prints as 1 here, while the field text above is "true".
    EXPECT_EQ(printed.str(), "file : dir/flag.cpp\nname : VANTLE_TEST_PRINT_FLAG\nvalue : 1\n");

    EnvVarRegistryImp registry;
    std::ostringstream empty;
    registry.dump(empty);
    EXPECT_EQ(empty.str(), "");

    registry.add(&flagReg);
    registry.add(&textReg);
    std::ostringstream dumped;
    registry.dump(dumped);
    // dump puts an empty line before each entry, the first included.
    EXPECT_EQ(dumped.str(),
              "\nfile : dir/flag.cpp\nname : VANTLE_TEST_PRINT_FLAG\nvalue : 1\n"
              "\nfile : text.cpp\nname : VANTLE_TEST_PRINT_TEXT\nvalue : some text\n");
}

// Compared byte for byte with what dumpHtml writes, so wording and line breaks must change
// together with it.
const char kHtmlHead[] =
    "<html>\n<body>\n<table border=1>\n<tr>\n<th colspan=3>Environnement Variables</th>\n"
    "</tr>\n<tr>\n"
    "<td align=center><font size=+1>Name</font></td>"
    "<td align=center><font size=+1>Value</font></td>"
    "<td align=center><font size=+1>File</font></td>\n</tr>\n";
// No line break follows the last tag.
const char kHtmlTail[] = "</table>\n</body>\n</html>";

TEST(EnvVarRegistry, HtmlDumpOfAnEmptyRegistryHasOnlyTheHeaderAndClosingLines) {
    EnvVarRegistryImp registry;
    std::ostringstream html;
    registry.dumpHtml(html);
    EXPECT_EQ(html.str(), std::string(kHtmlHead) + kHtmlTail);
}

TEST(EnvVarRegistry, HtmlDumpHasOneRowPerEntryWithTheValueCutTo127Characters) {
    const std::string longText(150, 'w');
    EnvVar<int> number("VANTLE_TEST_HTML_NUMBER", 8);
    EnvVar<std::string> text("VANTLE_TEST_HTML_TEXT", "");
    RegEnvVar<int> numberReg("a/number.cpp", number);
    RegEnvVar<std::string> textReg("text.cpp", text);
    // Replaces the empty default with 150 characters, of which the row shows the first 127.
    textReg.dynSetValue(longText);
    EnvVarRegistryImp registry;
    registry.add(&numberReg);
    registry.add(&textReg);

    std::ostringstream html;
    registry.dumpHtml(html);
    EXPECT_EQ(html.str(),
              std::string(kHtmlHead) +
                  "<tr>\n<td align=left>VANTLE_TEST_HTML_NUMBER</td><td align=center>8</td>"
                  "<td align=left>a/number.cpp</td>\n</tr>\n"
                  "<tr>\n<td align=left>VANTLE_TEST_HTML_TEXT</td><td align=center>" +
                  longText.substr(0, 127) + "</td><td align=left>text.cpp</td>\n</tr>\n" +
                  kHtmlTail);
}

// ---- misuse ----

using EnvVarDeathTest = ::testing::Test;

// EXPECT_DEATH runs the call in a child process and matches its error output against a pattern, so
// the brackets are escaped. This needs a build with assertions on. Index 0 is already out of range
// in an empty registry.
TEST_F(EnvVarDeathTest, IndexOutsideTheRegistryFailsAnAssertion) {
    EnvVarRegistryImp registry;
    EXPECT_DEATH(registry.getEnvVar(0),
                 "index < static_cast<int>\\(_vars.size\\(\\)\\) && index >= 0");
    EXPECT_DEATH(registry.getEnvVar(-1), "index >= 0");
}

TEST_F(EnvVarDeathTest, UnknownFieldFailsAnAssertion) {
    EnvVar<int> holder("VANTLE_TEST_FIELD", 1);
    RegEnvVar<int> reg("test.cpp", holder);
    EnvVarRegistryImp registry;
    registry.add(&reg);
    char buffer[EnvVarRegistryImp::kFieldBufferSize];
    // 4 stands for no field, so the call ends in the assertion instead of filling the buffer.
    EXPECT_DEATH(registry.getFieldValueAsStr(buffer, 4, 0), "Assertion `0' failed");
}

TEST_F(EnvVarDeathTest, ChangeOfTheWrongTypeFailsAnAssertion) {
    EnvVar<int> holder("VANTLE_TEST_WRONG_TYPE", 1);
    RegEnvVar<int> reg("test.cpp", holder);
    // Through the base class, a value of a type other than the setting's own can be passed.
    BaseRegEnvVar& base = reg;
    EXPECT_DEATH(base.dynSetValue(true), "Assertion `0' failed");
    EXPECT_DEATH(base.dynSetValue(1.5f), "Assertion `0' failed");
    EXPECT_DEATH(base.dynSetValue(std::string("1")), "Assertion `0' failed");

    // Two registrations may share a name with different types; the clash shows when a change by
    // name reaches both.
    EnvVar<std::string> sameName("VANTLE_TEST_WRONG_TYPE", "");
    RegEnvVar<std::string> sameNameReg("test.cpp", sameName);
    // The change also reaches the text registration, whose type code is 1 and not 3, and the type
    // check stops the program.
    EXPECT_DEATH(holder.setValue(2), "ev->getType\\(\\) == getType\\(\\)");
}

}  // namespace
}  // namespace Vantle

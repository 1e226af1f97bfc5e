// The public headers are compiled one by one beside this file; here the umbrella header
// must bring every one of them, a program that links only the library must reach no base
// header, and no public header may name a type of the library's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Vantle/Vantle.h"

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(VantlePublicHeaders, UmbrellaHeaderIncludesEveryPublicHeader) {
    const std::string umbrella = readFile(std::string(VANTLE_PUBLIC_INCLUDE_DIR) + "/Vantle.h");
    ASSERT_FALSE(umbrella.empty());
    std::stringstream names(VANTLE_PUBLIC_HEADERS);
    std::string name;
    while (std::getline(names, name, ',')) {
        if (name == "Vantle.h")
            continue;
        EXPECT_NE(umbrella.find("#include \"Vantle/" + name + "\""), std::string::npos) << name;
    }
}

// The code of a header, its comments and literals blanked out.
std::string codeOf(const std::string& text) {
    std::string code = text;
    for (size_t i = 0; i < code.size(); ++i) {
        if (code.compare(i, 2, "//") == 0) {
            for (; i < code.size() && code[i] != '\n'; ++i)
                code[i] = ' ';
        } else if (code.compare(i, 2, "/*") == 0) {
            const size_t end = std::min(code.find("*/", i + 2), code.size() - 2) + 2;
            for (; i < end; ++i)
                code[i] = code[i] == '\n' ? '\n' : ' ';
            --i;
        } else if (code[i] == '"' || code[i] == '\'') {
            const char quote = code[i];
            code[i] = ' ';
            for (++i; i < code.size() && code[i] != quote; ++i) {
                if (code[i] == '\\' && i + 1 < code.size())
                    code[i++] = ' ';
                code[i] = ' ';
            }
            if (i < code.size())
                code[i] = ' ';
        }
    }
    return code;
}

// The tokens of a piece of code: identifiers and numbers whole, other characters one
// by one, blanks dropped.
std::vector<std::string> tokens(const std::string& code) {
    std::vector<std::string> found;
    std::string word;
    for (const char c : code + " ") {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
            word += c;
            continue;
        }
        if (!word.empty())
            found.push_back(word);
        word.clear();
        if (!std::isspace(static_cast<unsigned char>(c)))
            found.emplace_back(1, c);
    }
    return found;
}

bool startsWithAny(const std::string& name, std::initializer_list<const char*> prefixes) {
    for (const char* prefix : prefixes)
        if (name.rfind(prefix, 0) == 0)
            return true;
    return false;
}

// The classes and structs of the library and its base that the headers under `dir`
// define ("class NAME {", "struct MACRO NAME final :"), by name.
std::set<std::string> definedTypes(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (entry.path().extension() != ".h")
            continue;
        const std::vector<std::string> code = tokens(codeOf(readFile(entry.path().string())));
        for (size_t i = 0; i + 2 < code.size(); ++i) {
            if (code[i] != "class" && code[i] != "struct")
                continue;
            size_t at = i + 1;
            if (at + 1 < code.size() && std::isalpha(static_cast<unsigned char>(code[at + 1][0])) &&
                code[at + 1] != "final")
                ++at;  // an export macro before the name
            size_t next = at + 1;
            if (next < code.size() && code[next] == "final")
                ++next;
            if (next < code.size() && (code[next] == "{" || code[next] == ":") &&
                startsWithAny(code[at], {"Vantle", "Co", "rc", "zk", "Zk"}))
                names.insert(code[at]);
        }
    }
    return names;
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A program sees only the public types: no public function takes or gives one of the
// library's own. Its private parts appear only as the forward-declared pointee of a
// handle ("...Imp") and as the class that the library reaches them through ("...Access").
TEST(VantlePublicHeaders, PublicHeadersNameNoTypeOfTheLibrarysOwn) {
    std::set<std::string> internal;
    for (const char* dir : {VANTLE_INTERNAL_SOURCE_DIR, VANTLE_BASE_SOURCE_DIR})
        for (const std::string& name : definedTypes(dir))
            if (!endsWith(name, "Imp") && !endsWith(name, "Access"))
                internal.insert(name);
    ASSERT_NE(internal.count("VantleDaemonInfo"), 0u) << "the library's types are found";
    std::stringstream names(VANTLE_PUBLIC_HEADERS);
    std::string header;
    while (std::getline(names, header, ',')) {
        const std::string path = std::string(VANTLE_PUBLIC_INCLUDE_DIR) + "/" + header;
        for (const std::string& name : tokens(codeOf(readFile(path))))
            EXPECT_EQ(internal.count(name), 0u) << header << " names " << name;
    }
}

// The base's and the library's own headers are not on a program's include path.
#if __has_include("CoException.h") || __has_include("rcAttrStream.h") || \
                                                    __has_include("types/VantleStr.cpp")
#error "a program that links only vantle_client reaches internal headers"
#endif

TEST(VantlePublicHeaders, ExportedTypesWorkThroughTheUmbrellaHeader) {
    VantleStr text("abc");
    VantleStrList list;
    list.push_back(text);
    EXPECT_STREQ(list[0], "abc");
    EXPECT_STREQ(VantleNodeId(text).id(), "abc");
    EXPECT_STREQ(VantleFrameId("f").id(), "f");
}

TEST(VantlePublicHeaders, FormatsMetadataAndEventsWorkThroughTheUmbrellaHeader) {
    const VantleAudioFormat audio(48000, 16, 2, 48000.0f, VantleClipFormat::FORMAT_WAV(), nullptr,
                                  nullptr);
    const VantleClipFormat& clip = audio;
    EXPECT_EQ(clip.width(), 48000);
    EXPECT_STREQ(VantleClipFormat::scanFormatStr(clip.scanFormat()), "field1_odd");
    EXPECT_STREQ(VantleMetaData::Blob("d", "F", 1, 0).getData(), "d");
    VantleDictionary details;
    details.setInteger("Frames", 3);
    const VantleNodeEvent event(VantleNodeId("n"), VantleStr("Changed"), std::move(details));
    EXPECT_EQ(event.getDetails().getFields().size(), 1u);
}

}  // namespace

// The public headers are compiled one by one beside this file; here the umbrella header
// must bring every one of them, and a program that links only the library must reach
// no base header.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>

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

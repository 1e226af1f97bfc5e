// Settings changed at run time while other threads read them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "envVar.h"

namespace Vantle {
namespace {

EnvVar<std::string> s_text("VANTLE_TEST_THREADS_TEXT", "initial");
RegEnvVar<std::string> s_textReg("threads.cpp", s_text);
EnvVar<int> s_number("VANTLE_TEST_THREADS_NUMBER", 0);
RegEnvVar<int> s_numberReg("threads.cpp", s_number);
EnvVar<bool> s_flag("VANTLE_TEST_THREADS_FLAG", false);
RegEnvVar<bool> s_flagReg("threads.cpp", s_flag);

// Long enough to live on the heap, so that a freed text would be noticed.
std::string textNumber(int i) {
    return std::string(64, static_cast<char>('a' + i % 26));
}

TEST(EnvVarThreads, ReadersSeeWholeValuesWhileAnotherThreadChangesThem) {
    constexpr int kReaders = 4;
    constexpr int kChanges = 2000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::atomic<bool> done{false};
    std::atomic<int> badReads{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            char buffer[EnvVarRegistryImp::kFieldBufferSize];
            while (!done.load() && std::chrono::steady_clock::now() < deadline) {
                std::string text = s_text.getValue();
                bool whole =
                    text == "initial" ||
                    (text.size() == 64 && text.find_first_not_of(text[0]) == std::string::npos);
                if (!whole)
                    ++badReads;
                s_textReg.getValueStr(buffer, sizeof buffer);
                if (s_number.getValue() < 0)
                    ++badReads;
                (void)s_flag.getValue();
            }
        });
    }
    for (int i = 0; i < kChanges && std::chrono::steady_clock::now() < deadline; ++i) {
        s_text.setValue(textNumber(i));
        s_textReg.dynSetValue(textNumber(i + 1));
        s_number.setValue(i);
        s_flag.setValue(i % 2 == 0);
    }
    done = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(badReads.load(), 0);
}

// A module unloading, or a program ending, while another thread changes a setting: its
// registrations go at any time, and a change must never use one that has gone.
TEST(EnvVarThreads, ChangesRaceSafelyWithRegistrationsComingAndGoing) {
    static EnvVar<int> churned("VANTLE_TEST_THREADS_CHURNED", 0);
    constexpr int kRounds = 20000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const int registeredBefore = EnvVarRegistryImp::getInstance()->getNumElements();
    std::atomic<bool> done{false};
    std::thread registrar([&] {
        for (int i = 0; i < kRounds && std::chrono::steady_clock::now() < deadline; ++i) {
            // Two of them, so that a removal also moves the other one's place.
            auto first = std::make_unique<RegEnvVar<int>>("churn.cpp", churned);
            auto second = std::make_unique<RegEnvVar<int>>("churn.cpp", churned);
            first.reset();
        }
        done = true;
    });
    for (int i = 0; !done.load(); ++i)
        churned.setValue(i % 100);
    registrar.join();
    EXPECT_EQ(EnvVarRegistryImp::getInstance()->getNumElements(), registeredBefore);
}

}  // namespace
}  // namespace Vantle

// A process killed while it writes a profile leaves the old file or the new one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "platform/winapi.h"
#include "tests/support/fixture.h"

namespace fs = std::filesystem;
using testkit::TempInstall;

// The file carries over from round to round, so a round may start with either value in place. The
// bytes around the key are compared as well, so a cut or half-copied file fails even where the
// value still reads well.
TEST(ProfileCrash, AKilledWriterLeavesTheOldFileOrTheNew) {
    TempInstall install;
    const std::string head = "; kept\r\n[Other]\r\nx=1\r\n\r\n[S]\r\n";
    const std::string tail = "\r\nz=last\r\n";
    const std::string shortValue = "old";
    const std::string longValue(5000, 'n');  // big enough that a write takes a while
    install.write("c/WINDOWS/CRASH.INI", head + "k=" + shortValue + tail);
    // The fixed seed gives the same delays in every run of the test.
    std::mt19937 random(2024);
    for (int round = 0; round < 12; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child has no way out of this loop but the signal, so it never returns into the
            // test. Even counts write the long value, odd ones the short.
            for (unsigned i = 0;; ++i)
                WritePrivateProfileString("S", "k", (i & 1) ? shortValue.c_str() : longValue.c_str(),
                                          "crash.ini");
        }
        // Waits 1000 to 20999 microseconds, so the kill lands at differing points of the child's
        // writes.
        usleep(static_cast<useconds_t>(1000 + random() % 20000));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        std::string bytes = install.read("c/WINDOWS/CRASH.INI");
        EXPECT_TRUE(bytes == head + "k=" + shortValue + tail || bytes == head + "k=" + longValue + tail)
            << "round " << round << ": " << bytes.size() << " bytes";
        char value[6000];
        GetPrivateProfileString("S", "k", "", value, sizeof value, "crash.ini");
        EXPECT_TRUE(value == shortValue || value == longValue) << "round " << round;
    }
}

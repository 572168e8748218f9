// A Tumbrel installation for the converters' tests: the temporary C:/A: installation
// with a main window, the Tumbrel directory C:\OLD\ and the data directory C:\DATA\,
// the setup's own trksetup.exe (three one-image icon groups) in A:\, and readers of the
// folder files the converters write.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "icons/icons.h"
#include "platform/user.h"
#include "task/records.h"
#include "task/task.h"
#include "tests/support/fixture.h"
#include "tools/nemodule/nemodule.h"
#include "tools/tumbrelfiles/tumbrelfiles.h"
#include "tumbrel/tumbrel.h"
#include "tumbrel/tumbreltext.h"

namespace tumbrel_test {

namespace tf = tumbrelfiles;

// A decoded item of a converted folder file, with its icon block's bytes.
struct OutItem {
    FolderItem item{};
    std::string icon;  // 753 bytes
    std::string title() const { return std::string(item.Title, strnlen(item.Title, 129)); }
    std::string path() const { return std::string(item.Path, strnlen(item.Path, 129)); }
    std::string third() const { return std::string(item.Third, strnlen(item.Third, 129)); }
};

inline int16_t WordAt(const std::string& bytes, size_t offset) {
    return GetWord(reinterpret_cast<const uint8_t*>(bytes.data()) + offset);
}

class TumbrelTest : public ::testing::Test {
protected:
    testkit::TempInstall install;

    void SetUp() override {
        install.write("c/OLD/.keep", "");
        install.write("c/DATA/.keep", "");
        ui::ResetWindowManager();
        WNDCLASS wc{};
        wc.lpfnWndProc = DefWindowProc;
        wc.lpszClassName = "TUMBRELTEST";
        RegisterClass(&wc);
        Task.Setup.MainWindow = CreateWindow("TUMBRELTEST", "Test", WS_OVERLAPPED, 0, 0, 100,
                                             100, nullptr, nullptr, nullptr, nullptr);
        SetDataDir("C:\\DATA\\");
        nemodule::WriteBytes((install.driveA / "TRKSETUP.EXE").string(), testkit::SetupProgram());
    }

    void TearDown() override {
        if (Task.Setup.MainWindow != nullptr) DestroyWindow(Task.Setup.MainWindow);
        ui::ResetWindowManager();
    }

    static void SetDataDir(const char* dir) {
        std::snprintf(Task.Setup.Options.DataDir, sizeof Task.Setup.Options.DataDir, "%s", dir);
    }
    static void SetTumbrelDir(const char* dir) {
        std::snprintf(Task.Setup.TumbrelDir, sizeof Task.Setup.TumbrelDir, "%s", dir);
    }

    void WriteIni(const tf::Ini& ini) { install.write("c/WINDOWS/TUMBREL.INI", tf::IniText(ini)); }
    void WriteOld(const std::string& name, const std::string& bytes) {
        install.write("c/OLD/" + name, bytes);
    }
    std::string ReadData(const std::string& name) { return install.read("c/DATA/" + name); }
    void Remove(const std::string& relative) { install.remove(relative); }

    // tumbrel.ini naming C:\OLD\ with the folder list and icons given; the tables read
    // as the driver reads them.
    void Prepare(tf::Ini ini) {
        if (ini.path.empty()) ini.path = "C:\\OLD\\";
        WriteIni(ini);
        SetTumbrelDir(ini.path.c_str());
        ReadFolderKeys();
        ReadIconNames();
    }

    // The icon block that icon number n of trksetup.exe gives (its 16-colour image
    // writes every byte but the reserved one).
    std::string BuiltIn(int16_t n) {
        const IconBlock saved = Task.WorkIcon;
        char name[] = "trksetup.exe";
        EXPECT_EQ(ExtractExeIcon(name, n), IconExtracted);
        std::string bytes = IconBytes();
        Task.WorkIcon = saved;
        return bytes.substr(0, 752);
    }

    static std::string IconBytes() {
        uint8_t bytes[IconBlockSize];
        EncodeIconBlock(Task.WorkIcon, bytes);
        return std::string(reinterpret_cast<const char*>(bytes), IconBlockSize);
    }

    // The items of a folder file in the new layout.
    static std::vector<OutItem> Items(const std::string& file) {
        std::vector<OutItem> items;
        for (size_t at = FolderHeaderSize; at + FolderItemRecordSize <= file.size();
             at += FolderItemRecordSize) {
            OutItem out;
            DecodeFolderItem(reinterpret_cast<const uint8_t*>(file.data()) + at, out.item);
            out.icon = file.substr(at + FolderItemSize, IconBlockSize);
            items.push_back(out);
        }
        return items;
    }

    std::vector<std::string> MessageTexts() const {
        std::vector<std::string> texts;
        for (const auto& m : install.ui.messages) texts.push_back(m.text);
        return texts;
    }
};

}  // namespace tumbrel_test

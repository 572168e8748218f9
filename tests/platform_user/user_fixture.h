// A small resource table, and a fixture that puts the window manager into a fresh state
// with it and the test kit's user-interface double installed and a transcript kept in
// memory. Needs no file calls.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/resources.h"
#include "platform/ui/transcript.h"
#include "platform/user.h"
#include "platform/winapi.h"
#include "tests/support/recording_backend.h"

namespace user_test {

// "OPTS": a static, an edit, check boxes (one disabled), three radio buttons in one
// group, a default push button (IDOK), a help button (30) and Cancel.
// "INNER": a default OK button only, placed at 10,6 from its owner.
// "NODEF": a static and a push button, no default push button and no IDCANCEL.
// "GROUPS": radio buttons in two groups made by WS_GROUP.
// "FIRSTOFF": the first tab stop disabled.
extern const ResourceTable kTestResources;

using testkit::Click;
using testkit::Close;
using testkit::Enter;
using testkit::Esc;
using testkit::Type;

class UserTest : public ::testing::Test {
protected:
    void SetUp() override {
        ui::ResetWindowManager();
        ui::InstallResources(&kTestResources);
        ui::SetBackend(&backend);
        ui::SetTranscript(&transcript);
    }
    void TearDown() override {
        ui::SetTranscript(nullptr);
        ui::SetBackend(nullptr);
        ui::InstallResources(nullptr);
        ui::ResetWindowManager();
    }
    std::vector<std::string> TranscriptLines() const {
        std::vector<std::string> lines;
        std::istringstream in(out.str());
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

    testkit::RecordingBackend backend;
    std::ostringstream out;
    ui::Transcript transcript{out};
};

}  // namespace user_test

// The icon chosen for an item's path: the program's own, the folder icon, the
// associated program's, or the shell's generic icon when nothing else gives one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "icons/icons.h"
#include "platform/ui/backend.h"
#include "task/records.h"
#include "task/shared.h"
#include "task/task.h"
#include "tests/icons/expected_icon.h"
#include "tests/support/fixture.h"
#include "tools/nemodule/nemodule.h"

namespace {

using Bytes = std::vector<uint8_t>;
using nemodule::MakeGroup;
using testkit::BlockBytes;
using testkit::ExpectedBlock;

// Lays out a small installation for SelectItemIcon: a setup program with three named icons, a
// shell program with two, a Notepad with one, two programs that yield no usable icon, and a
// WIN.INI with associations. Every image is made from a different number, so comparing bytes tells
// which one was chosen.
class SelectIconTest : public ::testing::Test {
protected:
    testkit::TempInstall install;
    nemodule::IconImage setupIcons[3] = {nemodule::Make16ColorImage(1),
                                         nemodule::Make16ColorImage(2),
                                         nemodule::Make16ColorImage(3)};
    nemodule::IconImage shellIcons[2] = {nemodule::Make16ColorImage(40),
                                         nemodule::Make16ColorImage(41)};
    nemodule::IconImage notepadIcon = nemodule::Make16ColorImage(50);

    void SetUp() override {
        Put("a/TRKSETUP.EXE", {MakeGroup("ZEZIZEDO", {setupIcons[0]}),
                               MakeGroup("DOS", {setupIcons[1]}),
                               MakeGroup("TUMBREL", {setupIcons[2]})});
        // The generic icon the tests expect is the second one here, so taking the first would show
        // up as a mismatch.
        Put("c/WINDOWS/ZEZIZEDO.EXE",
            {MakeGroup("", {shellIcons[0]}), MakeGroup("", {shellIcons[1]})});
        Put("c/WINDOWS/NOTEPAD.EXE", {MakeGroup("", {notepadIcon})});
        // Its only image is 16x16, which is not taken: the path ends with the generic icon and no
        // message.
        Put("c/APPS/SMALL.EXE", {MakeGroup("", {nemodule::Make16ColorImage(60, 16, 16)})});
        // An MZ file of zeros: the double word at 60 that should lead to an NE header is 0, so
        // there are no resources to find.
        Bytes dos(128, 0);
        dos[0] = 'M';
        dos[1] = 'Z';
        nemodule::WriteBytes((install.driveC / "DOS" / "EDIT.COM").string(), dos);
        // The values differ on purpose: one with a caret, one that is no program, one without a
        // caret, one with only a blank before the caret, and one with an argument. calendar.exe is
        // named but not written to the disk.
        install.write("c/WINDOWS/WIN.INI",
                      "[Extensions]\r\ntxt=notepad.exe ^.txt\r\ncal=calendar.exe ^.cal\r\n"
                      "bad=!!!\r\nbare=notepad.exe\r\nnone= ^.none\r\n"
                      "args=notepad.exe /p ^.args\r\n");
        // A pattern instead of zeros (1, 6, 11, ...; byte 51 wraps round to 0), so that a write
        // outside the parts ExpectedBlock replaces changes the comparison.
        Bytes fill(IconBlockSize);
        for (size_t i = 0; i < fill.size(); ++i) fill[i] = static_cast<uint8_t>(i * 5 + 1);
        DecodeIconBlock(fill.data(), Task.WorkIcon);
    }
    // The path is relative to the install root, so its first folder, a or c, picks the drive.
    void Put(const std::string& relative, const std::vector<nemodule::IconGroup>& groups) {
        nemodule::WriteBytes((install.root / relative).string(), nemodule::BuildNeModule(groups));
    }
};

TEST_F(SelectIconTest, EachKindOfPathGetsItsIcon) {
    struct Case {
        const char* path;
        int source;  // 0 program's own (notepad), 1 folder icon, 2 generic icon
        const char* message;
    };
    const Case cases[] = {
        {"c:\\windows\\notepad.exe", 0, nullptr},
        {"c:\\dos\\edit.com", 2, nullptr},
        {"c:\\data\\letter.txt", 0, nullptr},
        {"c:\\data\\plan.xyz", 2, nullptr},
        {"c:\\work\\fld0001.fl1", 1, nullptr},
        {"c:\\tools\\run", 2, nullptr},
        {"c:\\my.dir\\run", 2, nullptr},
        {"c:\\apps\\small.exe", 2, nullptr},
        {"c:\\data\\entry.bad", 2, nullptr},
        {"c:\\data\\entry.bare", 0, nullptr},
        // The answer is handed to the extractor as it stands, blanks and all.
        {"c:\\data\\entry.none", 2, "Unable to find "},
        {"c:\\data\\entry.args", 2, "Unable to find notepad.exe /p "},
        {"c:\\data\\trailing.", 2, nullptr},
        {"c:\\apps\\gone.exe", 2, "Unable to find c:\\apps\\gone.exe"},
        {"c:\\data\\diary.cal", 2, "Unable to find calendar.exe "},
    };
    // Indexed by Case::source.
    const nemodule::IconImage* sources[3] = {&notepadIcon, &setupIcons[2], &shellIcons[1]};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        install.ui.messages.clear();
        // A writable copy, so the check after the call can show that the path was left unchanged.
        char path[129];
        std::snprintf(path, sizeof path, "%s", c.path);
        // Taken anew for each case, because the block still holds the icon of the case before and
        // ExpectedBlock builds on those bytes.
        const Bytes before = BlockBytes(Task.WorkIcon);
        SelectItemIcon(path);
        EXPECT_STREQ(path, c.path);
        EXPECT_EQ(BlockBytes(Task.WorkIcon), ExpectedBlock(before, sources[c.source]->bytes));
        if (c.message == nullptr) {
            EXPECT_TRUE(install.ui.messages.empty());
        } else {
            ASSERT_EQ(install.ui.messages.size(), 1u);
            EXPECT_EQ(install.ui.messages[0].text, c.message);
            EXPECT_EQ(install.ui.messages[0].caption,
                      std::optional<std::string>("Get EXE Icon Error"));
        }
    }
}

TEST_F(SelectIconTest, NothingExtractableLeavesTheBlockAsItWas) {
    // plan.xyz has no association, so only the generic icon is left for it, and with this file
    // gone that fails as well.
    std::filesystem::remove(install.windows / "ZEZIZEDO.EXE");
    const Bytes before = BlockBytes(Task.WorkIcon);
    char path[] = "c:\\data\\plan.xyz";
    SelectItemIcon(path);
    EXPECT_EQ(BlockBytes(Task.WorkIcon), before);
    // The generic icon is asked for in step 4 and again as the fallback.
    for (const auto& m : install.ui.messages) EXPECT_EQ(m.text, "Unable to find zezizedo.exe");
}

// Records message boxes and busy changes in one sequence.
class OrderedBackend : public testkit::RecordingBackend {
public:
    // Both overrides add to this one list before passing the call on, so the order between
    // messages and cursor changes can be compared.
    std::vector<std::string> events;
    int messageBox(const std::string& owner, const char* caption, const std::string& text,
                   UINT flags) override {
        events.push_back("message " + text);
        return RecordingBackend::messageBox(owner, caption, text, flags);
    }
    void busy(bool on) override {
        events.push_back(on ? "busy" : "idle");
        RecordingBackend::busy(on);
    }
};

TEST_F(SelectIconTest, MissingProgramRestoresTheCursorBeforeItsMessage) {
    OrderedBackend ordered;
    ui::SetBackend(&ordered);
    // Switches the cursor to busy first, which gives the selection something to restore.
    SetBusyCursor(Task.Setup.MainWindow);
    char path[] = "c:\\apps\\gone.exe";
    SelectItemIcon(path);
    // ordered is a local object, so the fixture's backend has to be back in place before it goes
    // out of scope.
    ui::SetBackend(&install.ui);
    // The lists must match exactly, so the fallback to the generic icon after the message may add
    // no further event.
    const std::vector<std::string> expected = {"busy", "idle",
                                               "message Unable to find c:\\apps\\gone.exe"};
    EXPECT_EQ(ordered.events, expected);
}

TEST(LookupAssociationTest, AnswersFromWinIni) {
    testkit::TempInstall install;
    // The first value is 601 characters with its caret at 300, inside the 499 that an answer can
    // hold, so it is cut at the caret. The second has no caret and is cut to 499.
    const std::string longValue = std::string(300, 'p') + "^" + std::string(300, 'q');
    const std::string longNoCaret = std::string(600, 'r');
    install.write("c/WINDOWS/WIN.INI", "[Extensions]\r\ntxt=notepad.exe ^.txt\r\nbare=write.exe\r\n"
                                       "com=command.com ^.com\r\nbad=!!!\r\nlong=" +
                                           longValue + "\r\nlonger=" + longNoCaret + "\r\n");
    struct Case {
        const char* extension;
        std::string answer;
    };
    // No extension, an empty one, exe, bat and pif answer "!EX" without an entry in WIN.INI. The
    // match is case-sensitive, so "EXE" is looked up, not found, and gives "!!!"; com is looked up
    // like a document's extension.
    const Case cases[] = {
        {nullptr, "!EX"},
        {"", "!EX"},
        {"exe", "!EX"},
        {"bat", "!EX"},
        {"pif", "!EX"},
        {"EXE", "!!!"},
        {"com", "command.com "},
        {"txt", "notepad.exe "},
        {"bare", "write.exe"},
        {"bad", "!!!"},
        {"xyz", "!!!"},
        {"long", std::string(300, 'p')},
        {"longer", std::string(499, 'r')},
    };
    for (const Case& c : cases) {
        const char* answer = LookupAssociation(c.extension);
        // The answer lies in the shared Task.TextBuffer, so the next lookup overwrites it; a
        // caller that needs it longer must copy it.
        EXPECT_EQ(answer, static_cast<const char*>(Task.TextBuffer));
        EXPECT_EQ(std::string(answer), c.answer) << (c.extension ? c.extension : "(none)");
    }
}

}  // namespace

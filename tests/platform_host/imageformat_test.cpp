// The formats an image's own bytes show: only the magic of a format this program writes
// through qemu-img makes it one; what looks like a format it does not write is refused
// with the reason; anything else stays a raw image, which never reaches qemu-img.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/host/imageformat.h"

namespace {

// The format the bytes `head` (padded to 1 KiB) show, and the refusal.
std::string Sniff(const std::string& head, std::string& refusal) {
    std::string bytes = head;
    bytes.resize(1024, '\0');
    const int fd = memfd_create("image", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    const std::string format = host::SniffImageFormat(fd, refusal);
    close(fd);
    return format;
}

std::string Be32(unsigned value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::string Vhd(unsigned type) {
    std::string b = "conectix";
    b.resize(60, '\0');
    return b + Be32(type);
}

std::string Vdi() {
    std::string b = "<<< QEMU VM Virtual Disk Image >>>\n";
    b.resize(64, '\0');
    return b + std::string("\x7f\x10\xda\xbe", 4);
}

}  // namespace

TEST(ImageFormat, TheImagesOwnBytesTellItsFormat) {
    struct Case {
        const char* name;
        std::string head;
        const char* format;
        const char* refusal;  // a part of it, or empty
    } cases[] = {
        {"qcow2 version 2", std::string("QFI\xfb", 4) + Be32(2), "qcow2", ""},
        {"qcow2 version 3", std::string("QFI\xfb", 4) + Be32(3), "qcow2", ""},
        {"qcow version 1", std::string("QFI\xfb", 4) + Be32(1), "", "only qcow2"},
        {"a dynamic VHD", Vhd(3), "vpc", ""},
        {"a differencing VHD", Vhd(4), "", "differencing VHD"},
        {"a VHD of another disk type at its start", Vhd(2), "", "disk type 2"},
        {"VDI", Vdi(), "vdi", ""},
        {"a sparse VMDK", "KDMV", "vmdk", ""},
        {"a VMDK descriptor naming its extents", "# Disk DescriptorFile\nversion=1\n", "",
         "in one file"},
        {"VHDX", "vhdxfile", "", "VHDX"},
        // A FAT boot sector, an MBR, zeros: raw, never handed to qemu-img.
        {"a FAT boot sector", std::string("\xeb\x3c\x90MSDOS5.0", 11), "", ""},
        {"zeros", std::string(512, '\0'), "", ""},
        {"qcow2's magic later than the start", std::string(100, '\0') + "QFI\xfb", "", ""},
    };
    for (const Case& c : cases) {
        std::string refusal;
        EXPECT_EQ(Sniff(c.head, refusal), c.format) << c.name;
        if (std::strlen(c.refusal) == 0) {
            EXPECT_EQ(refusal, "") << c.name;
        } else {
            EXPECT_NE(refusal.find(c.refusal), std::string::npos) << c.name << ": " << refusal;
        }
        EXPECT_EQ(refusal.find('\n'), std::string::npos) << c.name;
    }
    // A file shorter than a sector shows no format.
    const int fd = memfd_create("short", MFD_CLOEXEC);
    ASSERT_EQ(write(fd, "QFI\xfb\0\0\0\3", 8), 8);
    std::string refusal;
    EXPECT_EQ(host::SniffImageFormat(fd, refusal), "");
    close(fd);
}

/*
 * Pins the byte layout that the record encoders and decoders share: signed little-endian words, an
 * item's fields at fixed offsets, and header and icon blocks that survive decoding and encoding
 * unchanged.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "task/records.h"

TEST(Records, WordsAreLittleEndianAndSigned) {
    uint8_t bytes[2];
    // -199 is 0xFF39 in two's complement, so 0x39 comes first.
    PutWord(bytes, -199);
    EXPECT_EQ(bytes[0], 0x39);
    EXPECT_EQ(bytes[1], 0xFF);
    EXPECT_EQ(GetWord(bytes), -199);
}

TEST(Records, ItemImageHasFieldsAtTheirOffsets) {
    FolderItem item{};
    std::strcpy(item.Title, "T");
    std::strcpy(item.Path, "P");
    std::strcpy(item.Third, "NIL");
    item.FirstWord = -1;
    item.SecondWord = 0;
    item.ThirdWord = -199;
    item.FourthWord = 0x1234;
    uint8_t image[FolderItemSize];
    EncodeFolderItem(item, image);
    EXPECT_EQ(image[0], 'T');
    EXPECT_EQ(image[129], 'P');
    // Three 129-byte strings fill bytes 0 to 386, so the four words follow at 387, 389, 391 and
    // 393. Comparing 4 bytes takes in the terminator.
    EXPECT_EQ(std::memcmp(image + 258, "NIL", 4), 0);
    EXPECT_EQ(GetWord(image + 387), -1);
    EXPECT_EQ(GetWord(image + 391), -199);
    EXPECT_EQ(image[393], 0x34);
    EXPECT_EQ(image[394], 0x12);
    FolderItem back{};
    DecodeFolderItem(image, back);
    EXPECT_EQ(std::memcmp(&back.Title, &item.Title, 129 * 3), 0);
    EXPECT_EQ(back.FourthWord, 0x1234);
}

TEST(Records, HeaderAndIconBlockRoundTrip) {
    uint8_t header[FolderHeaderSize];
    // Arbitrary bytes, not valid text: decoding must keep even what follows a terminator.
    for (size_t i = 0; i < sizeof header; ++i) header[i] = static_cast<uint8_t>(i * 7);
    FolderHeader h{};
    DecodeFolderHeader(header, h);
    uint8_t again[FolderHeaderSize];
    EncodeFolderHeader(h, again);
    EXPECT_EQ(std::memcmp(header, again, sizeof header), 0);

    uint8_t block[IconBlockSize];
    for (size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<uint8_t>(i * 13 + 1);
    IconBlock icon{};
    DecodeIconBlock(block, icon);
    // Two words and 620 image bytes put the mask at 624; its 128 bytes end at 752.
    EXPECT_EQ(icon.AndMask[0], block[624]);
    EXPECT_EQ(icon.Reserved, block[752]);
    uint8_t blockAgain[IconBlockSize];
    EncodeIconBlock(icon, blockAgain);
    EXPECT_EQ(std::memcmp(block, blockAgain, sizeof block), 0);
}

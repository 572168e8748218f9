// The three records of a folder file, with their exact byte images. Every number is a
// signed 16-bit integer stored low byte first; every text is a fixed field of
// single-byte characters that ends at its first zero byte. The bytes behind a text's
// terminator are kept as the working record holds them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "task/bytes.h"

constexpr size_t FolderHeaderSize = 308;
constexpr size_t FolderItemSize = 395;
constexpr size_t IconBlockSize = 753;
constexpr size_t FolderItemRecordSize = FolderItemSize + IconBlockSize;  // 1148

constexpr size_t TextFieldSize = 129;  // 128 characters and a terminator

struct FolderHeader {
    char Title[129];           // 0
    char Code[5];              // 129
    char Text[129];            // 134
    char ShortText[21];        // 263
    int16_t FirstNumber;       // 284
    int16_t SecondNumber;      // 286
    int16_t Words[10];         // 288 .. 306
};

struct FolderItem {
    char Title[129];   // 0
    char Path[129];    // 129
    char Third[129];   // 258
    int16_t FirstWord;   // 387
    int16_t SecondWord;  // 389
    int16_t ThirdWord;   // 391
    int16_t FourthWord;  // 393
};

struct IconBlock {
    int16_t BitCount;       // 0
    int16_t ImageSize;      // 2
    uint8_t Image[620];     // 4: bitmap header, colour table, XOR bits
    uint8_t AndMask[128];   // 624: 32 rows of 4 bytes, top row first
    uint8_t Reserved;       // 752
};

void EncodeFolderHeader(const FolderHeader& header, uint8_t out[FolderHeaderSize]);
void DecodeFolderHeader(const uint8_t in[FolderHeaderSize], FolderHeader& header);
void EncodeFolderItem(const FolderItem& item, uint8_t out[FolderItemSize]);
void DecodeFolderItem(const uint8_t in[FolderItemSize], FolderItem& item);
void EncodeIconBlock(const IconBlock& icon, uint8_t out[IconBlockSize]);
void DecodeIconBlock(const uint8_t in[IconBlockSize], IconBlock& icon);

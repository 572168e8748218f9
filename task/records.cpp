/*
 * Turns each folder record into its fixed byte image and back, field by field, so that neither
 * struct padding nor the machine's byte order reaches the image. Each Encode function has a Decode
 * twin with the same offsets, and the two must change together. Texts are copied at full field
 * width, whatever follows the terminator included.
 */
#include "task/records.h"

#include <cstring>

void EncodeFolderHeader(const FolderHeader& h, uint8_t out[FolderHeaderSize]) {
    std::memcpy(out + 0, h.Title, 129);
    std::memcpy(out + 129, h.Code, 5);
    std::memcpy(out + 134, h.Text, 129);
    std::memcpy(out + 263, h.ShortText, 21);
    PutWord(out + 284, h.FirstNumber);
    PutWord(out + 286, h.SecondNumber);
    // The last word, i = 9, fills bytes 306 and 307 and so ends the 308.
    for (int i = 0; i < 10; ++i) PutWord(out + 288 + 2 * i, h.Words[i]);
}

void DecodeFolderHeader(const uint8_t in[FolderHeaderSize], FolderHeader& h) {
    std::memcpy(h.Title, in + 0, 129);
    std::memcpy(h.Code, in + 129, 5);
    std::memcpy(h.Text, in + 134, 129);
    std::memcpy(h.ShortText, in + 263, 21);
    h.FirstNumber = GetWord(in + 284);
    h.SecondNumber = GetWord(in + 286);
    for (int i = 0; i < 10; ++i) h.Words[i] = GetWord(in + 288 + 2 * i);
}

void EncodeFolderItem(const FolderItem& item, uint8_t out[FolderItemSize]) {
    std::memcpy(out + 0, item.Title, 129);
    std::memcpy(out + 129, item.Path, 129);
    std::memcpy(out + 258, item.Third, 129);
    // Three texts of 129 bytes end at 387, an odd offset; a copy of the whole struct would have a
    // padding byte here.
    PutWord(out + 387, item.FirstWord);
    PutWord(out + 389, item.SecondWord);
    PutWord(out + 391, item.ThirdWord);
    PutWord(out + 393, item.FourthWord);
}

void DecodeFolderItem(const uint8_t in[FolderItemSize], FolderItem& item) {
    std::memcpy(item.Title, in + 0, 129);
    std::memcpy(item.Path, in + 129, 129);
    std::memcpy(item.Third, in + 258, 129);
    item.FirstWord = GetWord(in + 387);
    item.SecondWord = GetWord(in + 389);
    item.ThirdWord = GetWord(in + 391);
    item.FourthWord = GetWord(in + 393);
}

void EncodeIconBlock(const IconBlock& icon, uint8_t out[IconBlockSize]) {
    PutWord(out + 0, icon.BitCount);
    PutWord(out + 2, icon.ImageSize);
    std::memcpy(out + 4, icon.Image, 620);
    std::memcpy(out + 624, icon.AndMask, 128);
    // 4 + 620 + 128 = 752: the last of the 753 bytes.
    out[752] = icon.Reserved;
}

void DecodeIconBlock(const uint8_t in[IconBlockSize], IconBlock& icon) {
    icon.BitCount = GetWord(in + 0);
    icon.ImageSize = GetWord(in + 2);
    std::memcpy(icon.Image, in + 4, 620);
    std::memcpy(icon.AndMask, in + 624, 128);
    icon.Reserved = in[752];
}

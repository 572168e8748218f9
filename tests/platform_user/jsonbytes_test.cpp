// The program's bytes in JSON: each escape form exactly, and every byte read back as
// itself from what either form writes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "platform/ui/jsonbytes.h"

namespace {

using jsonbytes::Escapes;

TEST(JsonBytes, EachFormEscapesAsDocumented) {
    const std::string bytes = std::string("a\nb\tc\r\x01\b\f\xE9\x7F\"\\/", 14) + '\0';
    EXPECT_EQ(jsonbytes::Dump(jsonbytes::Text(bytes), Escapes::UpperHex),
              "\"a\\u000Ab\\u0009c\\u000D\\u0001\\u0008\\u000C\\u00E9\x7F\\\"\\\\/\\u0000\"");
    EXPECT_EQ(jsonbytes::Dump(jsonbytes::Text(bytes), Escapes::ShortLowerHex),
              "\"a\\nb\\tc\\r\\u0001\\u0008\\u000c\\u00e9\x7F\\\"\\\\/\\u0000\"");
}

TEST(JsonBytes, EveryByteComesBack) {
    std::string all;
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    for (Escapes escapes : {Escapes::UpperHex, Escapes::ShortLowerHex}) {
        nlohmann::ordered_json object = {{"text", jsonbytes::Text(all)}, {"n", 1}};
        const std::string line = jsonbytes::Dump(object, escapes);
        for (char c : line) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
        const nlohmann::json read = nlohmann::json::parse(line);
        EXPECT_EQ(jsonbytes::Bytes(read["text"]), all);
    }
    // A code point above U+00FF, which the program never writes, stays as it is.
    EXPECT_EQ(jsonbytes::Dump(nlohmann::ordered_json("\xE2\x82\xAC"), Escapes::UpperHex),
              "\"\\u20ac\"");
    EXPECT_EQ(jsonbytes::Bytes(nlohmann::json::parse("\"\\u20ac\"")), "\xE2\x82\xAC");
}

}  // namespace

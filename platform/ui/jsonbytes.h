// JSON of the program's bytes. The program's texts are bytes, not Unicode: each byte is
// kept in a JSON string as the code point of the same number (U+0000 to U+00FF), and
// turned back into that byte when read. Written JSON is nlohmann's compact dump with
// every byte that needs an escape in one of the two forms below.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace jsonbytes {

// The program's bytes as a JSON string.
nlohmann::ordered_json Text(const std::string& bytes);

// The bytes of a JSON string: code points up to U+00FF as single bytes, others as UTF-8.
std::string Bytes(const nlohmann::json& text);

// How a written string escapes its bytes; both write '"' and '\' as \" and \\, and
// DEL and every other printable ASCII byte as it is.
enum class Escapes {
    UpperHex,       // every control byte and every byte above 127 as \u00XX (the transcript)
    ShortLowerHex,  // \n, \r and \t; the other control bytes and bytes above 127 as \u00xx
};

// The value as one line of JSON, without white space.
std::string Dump(const nlohmann::ordered_json& value, Escapes escapes);

}  // namespace jsonbytes

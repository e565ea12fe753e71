// Test notation for request texts: "·" stands for a space and "↵" for CR LF,
// so a table row shows every byte of a request at a glance.
#pragma once

#include <string>
#include <string_view>

inline std::string expand(std::string_view notation) {
    std::string out;
    for (std::size_t i = 0; i < notation.size();) {
        if (notation.substr(i, 2) == "\xC2\xB7") {  // ·
            out += ' ';
            i += 2;
        } else if (notation.substr(i, 3) == "\xE2\x86\xB5") {  // ↵
            out += "\r\n";
            i += 3;
        } else {
            out += notation[i++];
        }
    }
    return out;
}

// Text cutting on a whole-string delimiter.
#include "utils.hpp"

#include <cstring>

namespace forkserve {

char* strstrtok_r(char* text, const char* delimiter, char** position) {
    if (text != nullptr) *position = text;
    char* const start = *position;
    if (start == nullptr) return nullptr;

    char* found = std::strstr(start, delimiter);
    if (found == nullptr) {
        *position = nullptr;
        return start;
    }
    *found = '\0';
    *position = found + std::strlen(delimiter);
    return start;
}

char* strstrtok(char* text, const char* delimiter) {
    // The position survives between calls so that a caller can go on cutting
    // the same text without holding it. The server's own parsing never comes
    // here, so nothing in a server process shares it.
    static char* p = nullptr;
    return strstrtok_r(text, delimiter, &p);
}

}  // namespace forkserve

// Text cutting on a whole-string delimiter.
#include "utils.hpp"

#include <cstring>

namespace forkserve {

char* strstrtok(char* text, const char* delimiter) {
    // The position survives between calls so that callers can go on cutting
    // the same text. Each server child parses exactly one request, so a single
    // process-wide position is enough and needs no lock.
    static char* p = nullptr;
    if (text != nullptr) p = text;
    if (p == nullptr) return nullptr;

    char* start = p;
    char* found = std::strstr(start, delimiter);
    if (found == nullptr) {
        p = nullptr;
        return start;
    }
    *found = '\0';
    p = found + std::strlen(delimiter);
    return start;
}

}  // namespace forkserve

// Text cutting on a whole-string delimiter.
#pragma once

namespace forkserve {

// Cuts the next token off `text`, or, when `text` is null, off the text whose
// cut `*position` holds, and moves `*position` past it. The delimiter is
// matched as a whole string of one or more bytes; two delimiters in a row
// give an empty token. The first byte of each found delimiter is overwritten
// with NUL, and the returned token points into the text and lives as long as
// it does. Returns null once the text is used up. Keeps no state of its own:
// each cut has its position, so texts may be cut side by side.
char* strstrtok_r(char* text, const char* delimiter, char** position);

// The same with one position for the whole process, so that a caller goes on
// with the text it handed over last: only one text can be cut at a time, and
// not from more than one thread.
char* strstrtok(char* text, const char* delimiter);

}  // namespace forkserve

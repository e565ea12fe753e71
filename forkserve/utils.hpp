// Text cutting on a whole-string delimiter.
#pragma once

namespace forkserve {

// Cuts the next token off `text`, or, when `text` is null, off the text handed
// over last. The delimiter is matched as a whole string of one or more bytes;
// two delimiters in a row give an empty token. The first byte of each found
// delimiter is overwritten with NUL, and the returned token points into the
// text and lives as long as it does. Returns null once the text is used up.
// One position is kept for the whole process, so only one text can be cut at
// a time: not for use from more than one thread.
char* strstrtok(char* text, const char* delimiter);

}  // namespace forkserve

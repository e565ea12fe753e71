// What the host's shared library offers its program.
#pragma once

#include <string>

// The response text that a forkserve route table of the library's gives `request_text`.
std::string host_answer(const char* request_text);

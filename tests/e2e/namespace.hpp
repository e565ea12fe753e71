// The network the end-to-end tests run in: a namespace of the test process's
// own, so that port 3000 is the test's alone.
#pragma once

// Moves this process, once, into a network namespace of its own whose lo is
// up; children started later share it. Where that is not allowed (not root),
// checks instead that port 3000 is free and throws std::runtime_error if not.
void enter_private_network();

// Forced into every source of one test build of the site, so that it is built
// as on a system that has neither SOCK_CLOEXEC nor accept4: the socket header
// is read first, and its macro is then taken away.
#pragma once

#include <sys/socket.h>

#undef SOCK_CLOEXEC

// Writing a whole buffer to a file descriptor: one write(2) may take only a
// part of it, and a signal may interrupt it before it has taken anything.
#pragma once

#include <string_view>

namespace karvel::io {

// What write_all gives back besides 0 (everything written) and an errno
// value: the descriptor took no byte of what was left.
inline constexpr int kWroteZero = -1;

// Writes all of `data` to `fd`, going on after a short write and after an
// interruption. Gives 0, the errno of the write that failed, or kWroteZero.
int write_all(int fd, std::string_view data);

// The same on a socket, through send(2) with MSG_NOSIGNAL: a peer that has
// gone away gives EPIPE whether or not SIGPIPE is ignored.
int send_all(int fd, std::string_view data);

}  // namespace karvel::io

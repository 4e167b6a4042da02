// Process set-up shared by the programs.
#pragma once

namespace karvel::platform {

// Opens /dev/null on each of the standard input, output and error that is
// closed, so that no descriptor the program opens later (a socket, a file)
// takes its number and receives text meant for it.
void reopen_closed_standard_streams();

}  // namespace karvel::platform

// Writing to a file descriptor in full, for the files, pipes and terminals the programs write.
#pragma once

#include <string_view>

namespace base {

// Writes all of data to fd, going on after partial writes and interruptions; false on the first
// failure (errno says which), with part of data perhaps written.
bool write_all(int fd, std::string_view data);

}  // namespace base

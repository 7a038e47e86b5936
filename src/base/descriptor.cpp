/*
 * Repeats write on the shrinking remainder; empty data succeeds without a call.
 */
#include "base/descriptor.h"

#include <unistd.h>

#include <cerrno>

namespace base {

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            // Nothing was written, so the same remainder goes again.
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace base

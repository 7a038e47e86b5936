/*
 * Whole files are written, emptied, read and deleted here, and a failed open ends the operation
 * quietly. Writing and emptying share one routine, and reading first creates a missing file from
 * its fallback text. Deletion lists a directory through the wildcard matcher only when the last
 * path component holds "*" or "?".
 */
#include "shell/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <vector>

#include "base/descriptor.h"
#include "base/text.h"

namespace shell {
namespace {


// Opening truncates at once, so the old content is gone even if the write then fails. The line end
// follows only when write_all reports success.
void put_file(const std::string& path, std::string_view text, bool line_end) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (base::write_all(fd, text) && line_end) base::write_all(fd, base::kNewLine);
    ::close(fd);
}

}  // namespace

bool file_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void WriteTextFile(const std::string& path, std::string_view text) {
    put_file(path, text, true);
}

void ClearFile(const std::string& path) {
    put_file(path, {}, false);
}

std::string ReadTextFile(const std::string& path, std::string_view fallback) {
    if (!file_exists(path)) WriteTextFile(path, fallback);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    // Only the first line counts; read until its end shows up.
    std::string line;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string_view chunk(buf, static_cast<size_t>(n));
        // Either CR or LF ends the line, so a CR LF pair split over two reads does no harm.
        // Without one, end is npos and substr takes the whole chunk.
        size_t end = chunk.find_first_of("\r\n");
        line.append(chunk.substr(0, end));
        if (end != std::string_view::npos) break;
    }
    ::close(fd);
    return line;
}

bool wildcard_match(std::string_view pattern, std::string_view name) {
    // Iterative matcher with one backtrack point for the last "*".
    size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p, ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = n;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last star swallows one more character: "*ab" against "aab" fails
            // at the second "a", then resumes with p = 1, n = 1 and matches.
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

void DeleteFiles(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string pattern = slash == std::string::npos ? path : path.substr(slash + 1);
    if (pattern.find_first_of("*?") == std::string::npos) {
        if (file_exists(path)) ::unlink(path.c_str());
        return;
    }
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    // Names are gathered first and unlinked after closedir, since deleting during readdir may
    // disturb the listing.
    std::vector<std::string> doomed;
    while (dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        if (wildcard_match(pattern, name)) doomed.emplace_back(dir + std::string(name));
    }
    ::closedir(d);
    for (const std::string& f : doomed)
        if (file_exists(f)) ::unlink(f.c_str());
}

}  // namespace shell

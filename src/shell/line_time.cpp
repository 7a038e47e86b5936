#include "shell/line_time.h"

#include <time.h>

#include <cstdio>

namespace shell {
namespace {

// The text of one second ("2026-12-25T20:15:46") and its offset ("+01:00"), kept because a busy
// relay logs many lines a second and the local time conversion is the costly part.
struct SecondText {
    time_t second = -1;
    char date_time[32] = {};
    char offset[8] = {};
};

void fill(SecondText& s, time_t second) {
    struct tm local {};
    ::localtime_r(&second, &local);
    s.second = second;
    std::strftime(s.date_time, sizeof s.date_time, "%Y-%m-%dT%H:%M:%S", &local);
    long off = local.tm_gmtoff;
    const char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(s.offset, sizeof s.offset, "%c%02ld:%02ld", sign, (off / 3600) % 100,
                  (off / 60) % 60);
}

}  // namespace

void append_line_time(std::string& out, std::chrono::system_clock::time_point when) {
    static SecondText cache;  // one thread logs
    const auto since_epoch = when.time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    time_t second = static_cast<time_t>(ms / 1000);
    int millis = static_cast<int>(ms % 1000);
    if (millis < 0) {
        millis += 1000;
        --second;
    }
    if (second != cache.second) fill(cache, second);
    char millis_text[8];
    std::snprintf(millis_text, sizeof millis_text, ".%03d", millis);
    out += cache.date_time;
    out += millis_text;
    out += cache.offset;
    out.push_back(' ');
}

void append_line_time_now(std::string& out) {
    append_line_time(out, std::chrono::system_clock::now());
}

}  // namespace shell

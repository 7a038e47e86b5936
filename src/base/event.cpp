#include "base/event.h"

#include "base/number.h"

#include <cstdio>
#include <string>
#include <system_error>

namespace base {

namespace {

void to_standard_error(std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
}

HandlerFailureSink g_sink = &to_standard_error;

}  // namespace

void SetHandlerFailureSink(HandlerFailureSink sink) {
    g_sink = sink ? sink : &to_standard_error;
}

void handler_failed(const char* name, std::exception_ptr failure) noexcept {
    try {
        std::string what = "unknown failure";
        long long number = 0;
        try {
            std::rethrow_exception(failure);
        } catch (const std::system_error& e) {
            what = e.what();
            number = e.code().value();
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        const std::string line = std::string(name) + " failed: " + what;
        diag::WriteLog(line);
        // The info line of the procedure that was running, as every failure inside one has.
        if (diag::g_hooks_active)
            diag::WriteProcessInfo("Fehler " + base::write_int(number) + ": " + what);
        g_sink(line);
    } catch (...) {
        // No memory left even for the line: the program still goes on.
    }
}

}  // namespace base

/*
 * Turns an exception that escaped an event handler into text for the diagnostics hooks and a
 * replaceable sink. The failure line passes through one program-wide budget, and whatever the
 * budget returns goes to both the log and the sink. Budget and sink are plain globals without a
 * lock.
 */
#include "base/event.h"

#include "base/clock.h"
#include "base/number.h"

#include <cstdio>
#include <string>
#include <system_error>

namespace base {

namespace {

void to_standard_error(std::string_view line) {
    // The explicit length is needed because a string_view need not end in a zero byte.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
}

HandlerFailureSink g_sink = &to_standard_error;
FailureLineBudget g_budget;

}  // namespace

void SetHandlerFailureSink(HandlerFailureSink sink) {
    g_sink = sink ? sink : &to_standard_error;
    g_budget = FailureLineBudget();
}

std::vector<std::string> FailureLineBudget::take(int64_t now_ms, std::string line) {
    std::vector<std::string> out;
    // A window opens with the first line after the previous one ran out: after one opened at 0, a
    // line at 9999 still belongs to it and one at 10000 opens the next.
    if (!started_ || now_ms - window_start_ >= kWindowMs) {
        if (held_back_ > 0) {
            out.push_back(base::write_int(held_back_) + " more failed event handlers not shown");
        }
        started_ = true;
        window_start_ = now_ms;
        shown_ = 0;
        held_back_ = 0;
    }
    if (shown_ == kLinesPerWindow) {
        ++held_back_;
        return out;
    }
    out.push_back(std::move(line));
    // The tenth line brings the notice with it, so a window yields at most 12 lines, counting the
    // held-back total at its start.
    if (++shown_ == kLinesPerWindow) {
        out.push_back("more failed event handlers within " + base::write_int(kWindowMs / 1000) +
                      " s are counted, not shown");
    }
    return out;
}

void handler_failed(const char* name, std::exception_ptr failure) noexcept {
    try {
        std::string what = "unknown failure";
        long long number = 0;
        try {
            // Rethrowing gives access to the type; system_error comes before its base
            // std::exception, or the number would stay 0.
            std::rethrow_exception(failure);
        } catch (const std::system_error& e) {
            what = e.what();
            number = e.code().value();
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        // The info line of the procedure that was running, as every failure inside one has.
        if (diag::g_hooks_active)
            diag::WriteProcessInfo("Fehler " + base::write_int(number) + ": " + what);
        std::string line = std::string(name) + " failed: " + what;
        for (const std::string& shown : g_budget.take(base::monotonic_ms(), std::move(line))) {
            diag::WriteLog(shown);
            g_sink(shown);
        }
    } catch (...) {
        // No memory left even for the line: the program still goes on.
    }
}

}  // namespace base

/*
 * Checks how handlers are run, how reports of failing ones are rationed, and when lifetime tokens
 * expire. The fixture's tests pass a handler and an event name to the base functions, then read
 * the shared list of caught lines, which stays empty unless a handler threw. The budget is tested
 * apart from handlers, with times passed in as plain numbers, so no test waits for a window to
 * pass. The lifetime test needs no fixture, as it only asks tokens whether they are alive.
 */
#include "base/event.h"

#include "base/failure_lines.h"
#include "base/lifetime.h"
#include "base/restrict_warning.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

class Event : public ::testing::Test {
  protected:
    // Its constructor empties the static list and installs the sink, and its destructor removes
    // the sink, so each test starts without lines left by an earlier one.
    base_test::FailureLines failures_;
    std::vector<std::string>& lines_ = base_test::FailureLines::all();
};

TEST_F(Event, AnUnsetHandlerIsNotCalled) {
    std::function<void(int)> none;
    base::raise_event("Event Test_Nothing", none, 1);
    EXPECT_TRUE(lines_.empty());
}

TEST_F(Event, AHandlerMayDropOrReplaceItselfWhileItRuns) {
    struct Owner {
        std::function<void(const std::string&)> OnText;
        std::vector<std::string> seen;
    };
    auto owner = std::make_unique<Owner>();
    int calls = 0;
    // The 1000-character capture belongs to the closure that the next assignment replaces. Reading
    // it afterwards works only if the running handler is kept alive apart from owner->OnText. The
    // first raise records "ax"; the second reaches the replacement, which counts but records
    // nothing, so calls ends at 2 with one text seen.
    owner->OnText = [&, big = std::string(1000, 'x')](const std::string& text) {
        ++calls;
        owner->OnText = [&](const std::string&) { ++calls; };
        // The captures of the running handler are still there after its replacement.
        owner->seen.push_back(text + big.substr(0, 1));
    };
    base::raise_event("Event Owner_Text", owner->OnText, std::string("a"));
    base::raise_event("Event Owner_Text", owner->OnText, std::string("b"));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(owner->seen, std::vector<std::string>{"ax"});

    // The handler destroys the object that holds it.
    owner->OnText = [&](const std::string&) { owner.reset(); };
    base::raise_event("Event Owner_Text", owner->OnText, std::string("c"));
    EXPECT_EQ(owner, nullptr);
    EXPECT_TRUE(lines_.empty());
}

TEST_F(Event, AFailureIsLoggedWithTheEventsNameAndGoesNoFurther) {
    struct Case {
        std::function<void()> handler;
        std::string line;
    };
    const std::vector<Case> cases = {
        {[] { throw std::runtime_error("boom"); }, "Event Test_Run failed: boom"},
        {[] { throw std::system_error(std::make_error_code(std::errc::timed_out), "wait"); },
         "Event Test_Run failed: wait: " + std::make_error_code(std::errc::timed_out).message()},
        {[] { throw 42; }, "Event Test_Run failed: unknown failure"},
    };
    for (const Case& c : cases) {
        // Emptied before each of the three ways to run a handler, so that each must report exactly
        // one line by itself.
        lines_.clear();
        base::raise_event("Event Test_Run", c.handler);
        EXPECT_EQ(lines_, std::vector<std::string>{c.line});
        lines_.clear();
        base::raise_profiled_event("Event Test_Run", c.handler);
        EXPECT_EQ(lines_, std::vector<std::string>{c.line});
        lines_.clear();
        base::run_handler("Event Test_Run", c.handler);
        EXPECT_EQ(lines_, std::vector<std::string>{c.line});
    }
}

// A handler failing on every tick is told a few times per window, then counted.
TEST(FailureLineBudget, PassesAFewLinesPerWindowAndCountsTheRest) {
    using Budget = base::FailureLineBudget;
    Budget budget;
    std::vector<std::string> out;
    // One call may hand back no line, one, or two, as when a count of held lines precedes the new
    // one; out gathers them in order.
    auto take = [&](int64_t now, const std::string& line) {
        for (std::string& s : budget.take(now, line)) out.push_back(std::move(s));
    };
    VINTOR_BOGUS_RESTRICT_BEGIN
    for (int i = 0; i < Budget::kLinesPerWindow + 5; ++i) take(1000 + i, "f" + std::to_string(i));
    VINTOR_BOGUS_RESTRICT_END
    ASSERT_EQ(out.size(), static_cast<size_t>(Budget::kLinesPerWindow) + 1);
    EXPECT_EQ(out.front(), "f0");
    VINTOR_BOGUS_RESTRICT_BEGIN
    EXPECT_EQ(out[Budget::kLinesPerWindow - 1], "f" + std::to_string(Budget::kLinesPerWindow - 1));
    VINTOR_BOGUS_RESTRICT_END
    EXPECT_EQ(out.back(), "more failed event handlers within 10 s are counted, not shown");

    // The next window begins with the count of those held back.
    out.clear();
    // The window runs from the first line at 1000, so this is its last millisecond. The line joins
    // the five held back by the loop, which makes the 6 reported when the next window opens.
    take(1000 + Budget::kWindowMs - 1, "still held");
    EXPECT_TRUE(out.empty());
    take(1000 + Budget::kWindowMs, "next");
    EXPECT_EQ(out, (std::vector<std::string>{"6 more failed event handlers not shown", "next"}));
    out.clear();
    // Nothing was held back after "next", so this window opens without a count.
    take(1000 + 3 * Budget::kWindowMs, "later");
    EXPECT_EQ(out, std::vector<std::string>{"later"});
}

TEST(Lifetime, TokensExpireWhenTheirPeriodEnds) {
    auto life = std::make_unique<base::Lifetime>();
    const base::Lifetime::Token first = life->token();
    EXPECT_TRUE(first.alive());
    life->renew();
    const base::Lifetime::Token second = life->token();
    EXPECT_FALSE(first.alive());
    EXPECT_TRUE(second.alive());
    EXPECT_FALSE(life->ended());
    life->end();
    EXPECT_TRUE(life->ended());
    EXPECT_FALSE(second.alive());
    EXPECT_FALSE(life->token().alive());

    base::Lifetime other;
    const base::Lifetime::Token kept = other.token();
    // The assignment destroys the ended lifetime; the new one hands out live tokens until reset()
    // destroys it, while tokens of the separate lifetime stay alive.
    life = std::make_unique<base::Lifetime>();
    const base::Lifetime::Token of_new = life->token();
    life.reset();
    EXPECT_FALSE(of_new.alive());
    EXPECT_TRUE(kept.alive());
    EXPECT_FALSE(base::Lifetime::Token().alive());
}

}  // namespace

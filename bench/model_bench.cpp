// Costs of the game state model: a value change on areas of growing size, reading a 1 MiB
// change list, queueing into a compacted queue of 1000, and header lookups.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/restrict_warning.h"
#include "http/header_list.h"
#include "model/area.h"
#include "model/change.h"

namespace {

using namespace model;

std::vector<std::string> user_names(int count) {
    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i) names.push_back("User" + std::to_string(i));
    return names;
}

void fill_area(VintorArea& area, const std::vector<std::string>& names) {
    for (const auto& n : names) {
        VintorObject* o = area.NewObject(n);
        o->SetValue("User_Name", "Player " + n, kSet, "");
        o->SetValue("Camera_x", "0", kSet, "");
        o->SetValue("Camera_y", "0", kSet, "");
    }
}

// Look an object up by name and set one of its values; the change goes to a listener. Arguments:
// objects in the area, objects touched (all of them, or a hot few among many, which shows the
// look-up itself stays flat while touching every object of a large area runs out of cache).
void BM_SetValue(benchmark::State& state) {
    const auto names = user_names(static_cast<int>(state.range(0)));
    const size_t touched = static_cast<size_t>(state.range(1));
    VintorArea area;
    fill_area(area, names);
    size_t seen = 0;
    area.OnChange = [&](const ChangePtr& c) { seen += c->ValueName.size(); };
    size_t i = 0;
    const std::string values[] = {"12", "13", "140", "-7"};
    for (auto _ : state) {
        VintorObject* o = area.GetObject(names[(i * 7919) % touched]);
        o->SetValue("Camera_x", values[i & 3], kSet, "");
        ++i;
    }
    benchmark::DoNotOptimize(seen);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetValue)
    ->Args({10, 10})
    ->Args({1000, 1000})
    ->Args({10000, 10000})
    ->Args({10000, 100})
    ->Args({100000, 100});

// A posted change applied to the relay's copy, as the relay does for every line.
void BM_MakeChange(benchmark::State& state) {
    const auto names = user_names(static_cast<int>(state.range(0)));
    VintorArea area;
    fill_area(area, names);
    size_t seen = 0;
    area.OnChange = [&](const ChangePtr& c) { seen += c->line().size(); };
    std::vector<VintorArea_AChange> changes(names.size());
    for (size_t k = 0; k < names.size(); ++k)
        changes[k].InitByString(names[k] + ".CAMERA_Y = " + std::to_string(k));
    size_t i = 0;
    for (auto _ : state) area.Make_Change(changes[i++ % changes.size()]);
    benchmark::DoNotOptimize(seen);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MakeChange)->Arg(10)->Arg(1000)->Arg(10000);

std::string change_list_text(size_t bytes) {
    std::string text;
    text.reserve(bytes + 64);
    for (size_t i = 0; text.size() < bytes; ++i) {
        const std::string user = "USER" + std::to_string(i % 500);
        switch (i % 6) {
            case 0:
                text += "+ " + user;
                break;
            case 1:
                text += user + ".CAMERA_X = " + std::to_string(i);
                break;
            case 2:
                text += "GLOBALS.USER_LIST += " + std::to_string(i % 500);
                break;
            case 3:
                text += user + ".USER_NAME = Player number " + std::to_string(i);
                break;
            case 4:
                text += "BOARD.PIECES " + std::to_string(i % 9) + " B" + std::to_string(i % 7);
                break;
            default:
                text += "- " + user;
                break;
        }
        text += "\r\n";
    }
    return text;
}

void BM_ParseChanges(benchmark::State& state) {
    const std::string text = change_list_text(1 << 20);
    size_t count = 0;
    for (auto _ : state) {
        ChangeQueue changes = ParseChanges(text);
        count = changes.size();
        benchmark::DoNotOptimize(changes.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["changes"] = static_cast<double>(count);
}
BENCHMARK(BM_ParseChanges)->Unit(benchmark::kMillisecond);

// The reading alone: every line of the same text read into one reused change, so neither the
// allocation of the changes nor their release is counted.
void BM_ReadLines(benchmark::State& state) {
    const std::string text = change_list_text(1 << 20);
    std::vector<std::string_view> lines;
    for (size_t pos = 0, cr; (cr = text.find('\r', pos)) != std::string::npos; pos = cr + 2)
        lines.push_back(std::string_view(text).substr(pos, cr - pos));
    VintorArea_AChange change;
    size_t accepted = 0;
    for (auto _ : state)
        for (std::string_view line : lines) accepted += change.InitByString(line);
    benchmark::DoNotOptimize(accepted);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadLines)->Unit(benchmark::kMillisecond);

// The whole reading without a change list: each change is seen in one reused object.
void BM_ReadChanges(benchmark::State& state) {
    const std::string text = change_list_text(1 << 20);
    size_t count = 0;
    for (auto _ : state) read_changes(text, true, [&](const VintorArea_AChange&) { ++count; });
    benchmark::DoNotOptimize(count);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadChanges)->Unit(benchmark::kMillisecond);

ChangePtr value_change(const std::string& object, const std::string& value_name, int32_t type,
                       const std::string& value) {
    auto c = std::make_shared<VintorArea_AChange>();
    c->ObjectName = object;
    c->ValueName = value_name;
    c->SetType = type;
    c->theValue = value;
    return c;
}

// Queue of 1000 distinct values; each new set replaces the queued set of one of them, so every
// append walks the whole queue and drops one entry.
void BM_CompactReplace(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    std::vector<ChangePtr> incoming;
    ChangeQueue queue;
    for (int k = 0; k < size; ++k) {
        const std::string object = "USER" + std::to_string(k % 100);
        VINTOR_BOGUS_RESTRICT_BEGIN
        const std::string value = "V" + std::to_string(k / 100);
        VINTOR_BOGUS_RESTRICT_END
        queue.push_back(value_change(object, value, kSet, "0"));
        incoming.push_back(value_change(object, value, kSet, "1"));
    }
    size_t i = 0;
    for (auto _ : state) append_compacted(queue, incoming[i++ % incoming.size()]);
    benchmark::DoNotOptimize(queue.size());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompactReplace)->Arg(1000);

// Queue of 1000 adds (never dropped); a new add walks the queue and drops nothing.
void BM_CompactKeep(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    ChangeQueue queue;
    for (int k = 0; k < size; ++k)
        queue.push_back(value_change("USER" + std::to_string(k % 100), "LIST", kAdd, "x"));
    const ChangePtr add = value_change("USER7", "LIST", kAdd, "y");
    for (auto _ : state) {
        append_compacted(queue, add);
        queue.pop_back();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompactKeep)->Arg(1000);

// Text of a change list: the lines are built once per change and joined.
void BM_ChangeLines(benchmark::State& state) {
    ChangeQueue queue = ParseChanges(change_list_text(64 * 1024));
    std::string out;
    for (auto _ : state) {
        out.clear();
        append_change_lines(queue, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_ChangeLines);

void BM_AreaToString(benchmark::State& state) {
    VintorArea area;
    fill_area(area, user_names(static_cast<int>(state.range(0))));
    size_t size = 0;
    for (auto _ : state) {
        std::string text = area.ToString();
        size = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_AreaToString)->Arg(1000);

// A request's headers and the lookups the relay makes on them.
void BM_HeaderLookup(benchmark::State& state) {
    http::WebClient_Header headers;
    for (const char* name :
         {"Host", "User-Agent", "Accept", "Accept-Encoding", "Connection", "Content-Type",
          "Content-Length", "Game_Index", "User_Index", "User_ID", "Interval"})
        headers.NewHeader(name, "value");
    const char* wanted[] = {"content-length", "GAME_INDEX", "user_id", "INTERVAL", "missing"};
    size_t found = 0;
    for (auto _ : state)
        for (const char* w : wanted) found += headers.find(w) != nullptr;
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations() * 5);
}
BENCHMARK(BM_HeaderLookup);

}  // namespace

BENCHMARK_MAIN();

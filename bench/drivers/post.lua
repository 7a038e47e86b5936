-- wrk script of bench/run_journal.sh: POST /data of one game (Index and ID from the environment)
-- with ten change lines, over keep-alive; every answer must be status 200. Prints one line of
-- key=value pairs at the end.
wrk.method = "POST"
wrk.path = "/data"
wrk.headers["Connection"] = "keep-alive"
wrk.headers["Index"] = os.getenv("BENCH_INDEX")
wrk.headers["ID"] = os.getenv("BENCH_ID")
local lines = {}
for i = 0, 9 do
    lines[#lines + 1] = "BENCH.V" .. i .. " = value " .. i .. "\r\n"
end
wrk.body = table.concat(lines)

local threads = {}

function setup(thread)
    table.insert(threads, thread)
end

function init(args)
    failures = 0
    answers = 0
end

function response(status, headers, body)
    answers = answers + 1
    -- An error answer is status 200 too, with its reason and the error page as body.
    if status ~= 200 or body ~= "" then
        failures = failures + 1
    end
end

function done(summary, latency, requests)
    local failed, checked = 0, 0
    for _, t in ipairs(threads) do
        failed = failed + t:get("failures")
        checked = checked + t:get("answers")
    end
    io.write(string.format("result rps=%.1f requests=%d p50_us=%d p99_us=%d checked=%d failures=%d errors=%d\n",
        summary.requests / (summary.duration / 1e6), summary.requests,
        latency:percentile(50), latency:percentile(99), checked, failed,
        summary.errors.connect + summary.errors.read + summary.errors.write +
        summary.errors.status + summary.errors.timeout))
end

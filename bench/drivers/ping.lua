-- wrk script of bench/run_ping.sh: POST /ping with the body "ping" over keep-alive; every answer
-- must be status 200 with exactly that body. Prints one line of key=value pairs at the end.
wrk.method = "POST"
wrk.path = "/ping"
wrk.body = "ping"
wrk.headers["Connection"] = "keep-alive"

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
    if status ~= 200 or body ~= "ping" then
        failures = failures + 1
    end
end

function done(summary, latency, requests)
    local failed, checked = 0, 0
    for _, t in ipairs(threads) do
        failed = failed + t:get("failures")
        checked = checked + t:get("answers")
    end
    local e = summary.errors
    io.write(string.format(
        "result requests=%d seconds=%.3f rps=%.1f p50_us=%d p90_us=%d p99_us=%d "
            .. "checked=%d failures=%d errors=%d\n",
        summary.requests, summary.duration / 1e6, summary.requests / (summary.duration / 1e6),
        latency:percentile(50), latency:percentile(90), latency:percentile(99), checked, failed,
        e.connect + e.read + e.write + e.status + e.timeout))
end

-- wrk script: POST /ping with a short body over keep-alive connections; the relay echoes it.
wrk.method = "POST"
wrk.path = "/ping"
wrk.body = "ping"
wrk.headers["Connection"] = "keep-alive"

local failures = 0

response = function(status, headers, body)
    if status ~= 200 or body ~= "ping" then
        failures = failures + 1
    end
end

done = function(summary, latency, requests)
    io.write(string.format("ping: %d requests, %.0f requests/s, p50 %.3f ms, p99 %.3f ms\n",
        summary.requests, summary.requests / (summary.duration / 1e6),
        latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end

-- Prints wrk's totals as one machine-readable line, so that figures are exact counts over the
-- exact duration rather than wrk's rounded, binary-prefixed summary.
--
-- With BENCH_PIPELINE=N in the environment, each connection sends its requests N at a time,
-- written together, as a pipelining client does; wrk counts each answer as a request.
local depth = tonumber(os.getenv("BENCH_PIPELINE") or "")
if depth and depth > 1 then
    init = function(args)
        local one = wrk.format(nil, wrk.path)
        pipelined = string.rep(one, depth)
    end
    request = function()
        return pipelined
    end
end

done = function(summary, latency, requests)
    local e = summary.errors
    io.write(string.format(
        "BENCH requests=%d bytes=%d seconds=%.6f connect=%d read=%d write=%d status=%d timeout=%d\n",
        summary.requests, summary.bytes, summary.duration / 1e6,
        e.connect, e.read, e.write, e.status, e.timeout))
end

-- Prints wrk's totals as one machine-readable line, so that figures are exact counts over the
-- exact duration rather than wrk's rounded, binary-prefixed summary.
done = function(summary, latency, requests)
    local e = summary.errors
    io.write(string.format(
        "BENCH requests=%d bytes=%d seconds=%.6f connect=%d read=%d write=%d status=%d timeout=%d\n",
        summary.requests, summary.bytes, summary.duration / 1e6,
        e.connect, e.read, e.write, e.status, e.timeout))
end

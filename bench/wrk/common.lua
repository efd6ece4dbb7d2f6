-- Shared by the wrk scripts of bench/run.sh: the users of the workload, the thread bookkeeping
-- and the one-line report that run.sh parses.
--
-- Users 0..K-1 are those of bench/db_baseline.cpp: uid "bench-<i>" with the key "bench-key";
-- BENCH_TOKENS names a file with one token per line, line i+1 for user i.

local common = {}

local threads = {}
local next_id = 0

function common.setup(thread)
  thread:set("thread_id", next_id)
  next_id = next_id + 1
  table.insert(threads, thread)
end

function common.thread_count()
  return tonumber(os.getenv("BENCH_WRK_THREADS") or "1")
end

function common.read_tokens()
  local path = os.getenv("BENCH_TOKENS")
  assert(path, "BENCH_TOKENS is not set")
  local tokens = {}
  for line in io.lines(path) do
    table.insert(tokens, line)
  end
  assert(#tokens > 0, "no tokens in " .. path)
  return tokens
end

-- Answers that are not {"success":true,...}, counted per thread.
function common.check(body)
  if body:sub(1, 15) ~= '{"success":true' then
    bad = (bad or 0) + 1
  end
end

function common.done(summary, latency)
  local bad_total = 0
  for _, t in ipairs(threads) do
    bad_total = bad_total + (t:get("bad") or 0)
  end
  local e = summary.errors
  local errors = e.connect + e.read + e.write + e.status + e.timeout
  local seconds = summary.duration / 1e6
  io.write(string.format(
    "requests=%d seconds=%.2f rps=%.0f p50_ms=%.3f p99_ms=%.3f errors=%d bad=%d\n",
    summary.requests, seconds, summary.requests / seconds,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000, errors, bad_total))
end

return common

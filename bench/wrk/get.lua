-- GET /api/v1/storage/get?key=bench-key for each user in turn, with that user's token.
local common = dofile(os.getenv("BENCH_WRK_DIR") .. "/common.lua")

local requests = {}
local n = 0

function setup(thread) common.setup(thread) end

function init()
  local tokens = common.read_tokens()
  for i, token in ipairs(tokens) do
    requests[i] = wrk.format("GET", "/api/v1/storage/get?key=bench-key",
                             { ["Authorization"] = "Bearer " .. token })
  end
  n = math.floor(thread_id * #tokens / common.thread_count())
end

function request()
  local r = requests[n % #requests + 1]
  n = n + 1
  return r
end

function response(status, headers, body) common.check(body) end

function done(summary, latency) common.done(summary, latency) end

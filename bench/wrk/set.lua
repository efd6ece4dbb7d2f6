-- POST /api/v1/storage/set of the key bench-key for each user in turn, with that user's token.
-- Even passes over the users store BENCH_VALUE_A, odd passes BENCH_VALUE_B, so every set changes
-- its row. The values go into the JSON body as they stand: plain letters, digits and dashes.
local common = dofile(os.getenv("BENCH_WRK_DIR") .. "/common.lua")

local values = { os.getenv("BENCH_VALUE_A"), os.getenv("BENCH_VALUE_B") }
assert(values[1] and values[2], "BENCH_VALUE_A and BENCH_VALUE_B must be set")
local requests = { {}, {} }
local users = 0
local n = 0

function setup(thread) common.setup(thread) end

function init()
  local tokens = common.read_tokens()
  users = #tokens
  for v = 1, 2 do
    local body = '{"key":"bench-key","value":"' .. values[v] .. '"}'
    for i, token in ipairs(tokens) do
      requests[v][i] = wrk.format("POST", "/api/v1/storage/set",
                                  { ["Authorization"] = "Bearer " .. token,
                                    ["Content-Type"] = "application/json" }, body)
    end
  end
  n = math.floor(thread_id * users / common.thread_count())
end

function request()
  local pass = math.floor(n / users) % 2 + 1
  local r = requests[pass][n % users + 1]
  n = n + 1
  return r
end

function response(status, headers, body) common.check(body) end

function done(summary, latency) common.done(summary, latency) end

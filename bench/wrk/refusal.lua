-- GET without a token: refused with {"success":false,"value":""} without the database.
local common = dofile(os.getenv("BENCH_WRK_DIR") .. "/common.lua")

wrk.method = "GET"
wrk.path = "/api/v1/storage/get?key=bench-key"

function setup(thread) common.setup(thread) end

function done(summary, latency) common.done(summary, latency) end

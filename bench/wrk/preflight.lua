-- A browser's CORS preflight from a foreign origin; answered with 204 without the database.
local common = dofile(os.getenv("BENCH_WRK_DIR") .. "/common.lua")

wrk.method = "OPTIONS"
wrk.path = "/api/v1/storage/set"
wrk.headers["Origin"] = "http://foreign.example"
wrk.headers["Access-Control-Request-Method"] = "POST"

function setup(thread) common.setup(thread) end

function done(summary, latency) common.done(summary, latency) end

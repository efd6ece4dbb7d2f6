-- GET without a token on a new connection each time: "Connection: close" makes the server close
-- after its answer and wrk connect again, with a full TLS handshake on an https URL (wrk keeps no
-- session to resume).
local common = dofile(os.getenv("BENCH_WRK_DIR") .. "/common.lua")

wrk.method = "GET"
wrk.path = "/api/v1/storage/get?key=bench-key"
wrk.headers["Connection"] = "close"

function setup(thread) common.setup(thread) end

function done(summary, latency) common.done(summary, latency) end

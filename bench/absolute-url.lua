-- wrk script for bench/compare: every request names the origin by absolute URL, as clients do
-- when they talk to a proxy, and asks for a new connection per request.
-- usage: wrk -s absolute-url.lua http://PROXY:PORT/ -- http://ORIGIN:PORT/PATH
local request_text

function init(args)
  local url = args[1]
  local authority = url:match("^http://([^/]+)")
  request_text = wrk.format("GET", url, { ["Host"] = authority, ["Connection"] = "close" })
end

function request()
  return request_text
end

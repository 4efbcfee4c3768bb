-- wrk script for bench/compare: every request names the origin by absolute URL, as clients do
-- when they talk to a proxy, and asks for a new connection per request unless "keep" follows
-- the URL (then wrk keeps each connection for request after request, its default).
-- usage: wrk -s absolute-url.lua http://PROXY:PORT/ -- http://ORIGIN:PORT/PATH [keep]
local request_text

function init(args)
  local url = args[1]
  local authority = url:match("^http://([^/]+)")
  local headers = { ["Host"] = authority }
  if args[2] ~= "keep" then
    headers["Connection"] = "close"
  end
  request_text = wrk.format("GET", url, headers)
end

function request()
  return request_text
end

-- Starts the test peer (http_server.py beside this file) and stops it again.
local M = {}

function M.start()
  local dir = arg[0]:match("^(.*)/[^/]*$") or "."
  local pipe = assert(io.popen("exec /usr/bin/python3 '" .. dir .. "/http_server.py'", "r"))
  local line = pipe:read("*l")
  local http, https, pid = tostring(line):match("^PORTS (%d+) (%d+) (%d+)$")
  assert(http, "test server did not start: " .. tostring(line))
  return {
    http = "http://127.0.0.1:" .. http,
    https = "https://127.0.0.1:" .. https,
    port = tonumber(http),
    stop = function()
      os.execute("kill " .. pid)
      pipe:close()
    end,
  }
end

-- Runs body(server) and always stops the server; failures keep their traceback.
function M.with_server(body)
  local server = M.start()
  local ok, err = xpcall(function() body(server) end, function(e) return debug.traceback(tostring(e), 2) end)
  server.stop()
  if not ok then error(err, 0) end
end

return M

-- The socket module from Lua with real peers on 127.0.0.1: a Python client started here, and
-- curl as an outside client. Every peer has its own time limit and ends by itself.
local socket = require("socket")
local ffi = require("ffi")

ffi.cdef [[
  typedef struct { long tv_sec; long tv_nsec; } ostrafel_test_timespec;
  int clock_gettime(int clock, ostrafel_test_timespec* out);
]]
local function now()
  local t = ffi.new("ostrafel_test_timespec")
  ffi.C.clock_gettime(1, t)  -- CLOCK_MONOTONIC
  return tonumber(t.tv_sec) + tonumber(t.tv_nsec) * 1e-9
end

-- Time limits catch hangs only (as tests/support/time_limit.hpp): waits for what must come get at
-- least a minute, and OSTRAFEL_TEST_TIME_SCALE multiplies every limit.
local scale = tonumber(os.getenv("OSTRAFEL_TEST_TIME_SCALE") or "")
if not scale or scale < 1 or scale > 1000 then scale = 1 end
local function scaled(seconds) return seconds * scale end
local function hang_limit(seconds) return math.ceil(math.max(seconds, 60) * scale) end

local function message_of(f, ...)
  local ok, e = pcall(f, ...)
  assert(not ok, "expected an error")
  local text = tostring(e)
  assert(text:find("\nstack traceback:", 1, true) and text:sub(-1) == "\n", text)
  return text:match("^[^\n]*")
end

local function expect_error(message, f, ...)
  local got = message_of(f, ...)
  if got ~= message then error(("expected error %q, got %q"):format(message, got), 2) end
end

local function eq(got, want, what)
  if got ~= want then
    error(("%s: expected %q, got %q"):format(what or "value", tostring(want), tostring(got)), 2)
  end
end

local function count(...) return select("#", ...) end

-- A pause: an accept that nobody answers.
local function sleep(seconds)
  local t = socket.tcp4()
  t:bind("127.0.0.1", 0)
  t:settimeout(seconds)
  pcall(t.accept, t)
  t:close()
end

local dir = io.popen("mktemp -d"):read("*l")
local peer_script = dir .. "/peer.py"

-- The peer connects to the port and plays its steps: send:<hex>, sleep:<seconds>, shut (end of
-- its sending side), close, drain (read to the end and print what came, in hex), await:<path>
-- (wait until the file exists), save:<path> (read to the end into the file).
local function write_peer()
  local f = io.open(peer_script, "wb")
  f:write([[
import os, socket, sys, time
port = int(sys.argv[1])
steps = sys.argv[3:]
# A leading "delay:" step waits before connecting at all.
if steps and steps[0].startswith('delay:'):
    time.sleep(float(steps.pop(0).partition(':')[2]))
s = socket.socket()
# A leading "rcvbuf:" step fixes the receive buffer (no growth while nothing is read).
if steps and steps[0].startswith('rcvbuf:'):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, int(steps.pop(0).partition(':')[2]))
s.settimeout(float(sys.argv[2]))
s.connect(('127.0.0.1', port))
for step in steps:
    op, _, arg = step.partition(':')
    if op == 'send':
        s.sendall(bytes.fromhex(arg))
    elif op == 'sleep':
        time.sleep(float(arg))
    elif op == 'shut':
        s.shutdown(socket.SHUT_WR)
    elif op == 'close':
        s.close()
        s = None
    elif op == 'drain':
        data = b''
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        sys.stdout.write(data.hex())
        sys.stdout.flush()
    elif op == 'await':
        while not os.path.exists(arg):
            time.sleep(0.01)
    elif op == 'save':
        with open(arg, 'wb') as out:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                out.write(chunk)
if s is not None:
    s.close()
]])
  f:close()
end

local function hex(s)
  return (s:gsub(".", function(c) return ("%02x"):format(c:byte()) end))
end

-- Starts a peer; returns its pipe (read it for what it drained) after the server took it.
local function start_peer(port, steps)
  local args = {}
  for i, step in ipairs(steps) do args[i] = "'" .. step .. "'" end
  return io.popen(("timeout %d /usr/bin/python3 %s %d %d %s"):format(hang_limit(120), peer_script, port,
    hang_limit(60), table.concat(args, " ")))
end

local function listening_server()
  local server = socket.tcp4()
  eq(server:bind("127.0.0.1", 0), 1)
  local _, port = server:getsockname()
  server:settimeout(hang_limit(10))
  return server, port
end

-- A connection from a peer that plays the steps.
local function connect_peer(steps)
  local server, port = listening_server()
  local pipe = start_peer(port, steps)
  local client = server:accept()
  server:close()
  return client, pipe
end

-- receive, retried while it says "timeout"; the line, or nil and the message.
local function receive_wait(client, ...)
  local deadline = now() + hang_limit(10)
  while now() < deadline do
    local ok, v = pcall(client.receive, client, ...)
    if ok then return v end
    local m = tostring(v):match("^[^\n]*")
    if m ~= "timeout" then return nil, m end
    sleep(0.005)
  end
  error("the peer sent nothing in time")
end

local function run()
  write_peer()

  -- The module table holds tcp4 alone; tcp4 ignores arguments.
  local n = 0
  for _ in pairs(socket) do n = n + 1 end
  eq(n, 1, "module fields")
  local fresh = socket.tcp4(1, "two", {})
  eq(getmetatable(fresh), false)

  -- An unbound server.
  expect_error("socket is not bound", fresh.getsockname, fresh)
  expect_error("socket is not bound", fresh.listen, fresh, 5)
  expect_error("socket is not bound", fresh.accept, fresh)
  eq(fresh:close(), 1)
  eq(count(fresh:settimeout(1)), 0)
  eq(fresh:setoption("reuseaddr", true), 1)
  eq(fresh:setoption("reuseaddr"), 1)
  expect_error("unsupported socket option `ReuseAddr`", fresh.setoption, fresh, "ReuseAddr")
  expect_error("unsupported socket option `keepalive`", fresh.setoption, fresh, "keepalive", 1)
  expect_error("bad argument #2 to `LuaTcpIp4Server.setoption`: error converting Lua nil to String (expected string or number)",
    fresh.setoption, fresh)
  expect_error("bad argument #2 to `LuaTcpIp4Server.listen`: error converting Lua nil to u32 (expected number or string coercible to number)",
    fresh.listen, fresh)
  expect_error("bad argument #2 to `LuaTcpIp4Server.settimeout`: error converting Lua nil to f64 (expected number or string coercible to number)",
    fresh.settimeout, fresh)
  expect_error("timeout is not a number", fresh.settimeout, fresh, 0 / 0)
  expect_error("bad argument `self` to `LuaTcpIp4Server.accept`: userdata is not expected type",
    fresh.accept, {})

  -- bind and getsockname.
  local server = socket.tcp4()
  eq(server:bind("127.0.0.1", 0), 1)
  local host, port = server:getsockname()
  eq(host, "127.0.0.1")
  assert(port > 0)
  expect_error("bad argument #2 to `LuaTcpIp4Server.listen`: error converting Lua nil to u32 (expected number or string coercible to number)",
    server.listen, server)
  eq(server:listen(0), 1)
  eq(server:listen(100000), 1)
  expect_error("no IPv4 address found", server.bind, server, "::1", 0)
  for _, name in ipairs({ "*", "" }) do
    local m = message_of(server.bind, server, name, 0)
    assert(m:find("^failed to look up address information: "), m)
  end
  for _, bad in ipairs({ 70000, -1 }) do
    expect_error("bad argument #3 to `LuaTcpIp4Server.bind`: error converting Lua integer to u16 (out of range)",
      server.bind, server, "127.0.0.1", bad)
  end
  expect_error("bad argument #3 to `LuaTcpIp4Server.bind`: error converting Lua nil to u16 (expected number or string coercible to number)",
    server.bind, server, "127.0.0.1")
  expect_error("bad argument #2 to `LuaTcpIp4Server.bind`: error converting Lua nil to String (expected string or number)",
    server.bind, server)
  eq(select(2, server:getsockname()), port, "failed binds keep the listener")

  -- A fraction is truncated and a numeric string converted: pick a port that was just free.
  local probe = socket.tcp4()
  probe:bind("127.0.0.1", 0)
  local _, free = probe:getsockname()
  probe:close()
  local other = socket.tcp4()
  eq(other:bind("127.0.0.1", free + 0.9), 1)
  eq(select(2, other:getsockname()), free)
  other:close()
  eq(other:bind("127.0.0.1", tostring(free)), 1)
  eq(select(2, other:getsockname()), free)

  -- Binding over a live listener fails and leaves it accepting; another port replaces it.
  expect_error("Address already in use (os error 98)", other.bind, other, "127.0.0.1", port)
  expect_error("Address already in use (os error 98)", server.bind, server, "127.0.0.1", port)
  server:settimeout(hang_limit(10))
  local pipe = start_peer(port, { "send:" .. hex("still here\n") })
  local c = server:accept()
  eq(receive_wait(c), "still here")
  pipe:close()
  eq(server:bind("127.0.0.1", 0), 1)
  local refused = os.execute(("timeout %d /usr/bin/python3 -c \"import socket,sys\ntry:\n socket.create_connection(('127.0.0.1', %d), timeout=%d)\nexcept ConnectionRefusedError:\n sys.exit(0)\nsys.exit(1)\""):format(hang_limit(10), port, hang_limit(5)))
  eq(refused, 0, "the old port no longer accepts")

  -- A collected server gives its port back.
  local _, gone_port = other:getsockname()
  other = nil
  collectgarbage()
  collectgarbage()
  local again = socket.tcp4()
  eq(again:bind("127.0.0.1", gone_port), 1)
  eq(again:close(), 1)
  eq(again:close(), 1)
  -- close keeps the time limit; a closed server binds again.
  again:settimeout(0)
  eq(again:bind("127.0.0.1", 0), 1)
  -- A zero limit polls once: 200 accepts take far less than the 4 s of intervals a sleep would.
  local t0 = now()
  for _ = 1, 200 do expect_error("timeout", again.accept, again) end
  assert(now() - t0 < scaled(2), "a zero limit polls once")

  -- Time limits of accept.
  again:settimeout(0.05)
  t0 = now()
  expect_error("timeout", again.accept, again)
  local took = now() - t0
  assert(took >= 0.05 and took < scaled(5), took)
  again:settimeout(-1)
  local _, again_port = again:getsockname()
  pipe = start_peer(again_port, { "delay:0.2", "send:" .. hex("late\n") })
  t0 = now()
  local late = again:accept()
  assert(now() - t0 >= 0.19, "waited for the late peer")
  eq(receive_wait(late), "late")
  pipe:close()
  again:settimeout("0.5")
  t0 = now()
  expect_error("timeout", again.accept, again)
  assert(now() - t0 >= 0.5)
  again:close()

  -- The line table: each case is what the peer sends, then closes.
  local line_cases = {
    { "hello\r\n", { "hello" } },
    { "hello\n", { "hello" } },
    { "a\r\r\n", { "a\r" } },
    { "\n", { "" } },
    { "one\ntwo\n", { "one", "two" } },
    { "tail", { "tail" } },
    { "tail\r", { "tail" } },
    -- lossy UTF-8 of received bytes
    { "\255\n", { "\239\191\189" } },
    { "caf\195\169\n", { "caf\195\169" } },
    { "\226\130\n", { "\239\191\189" } },
    { "\192\175x\n", { "\239\191\189\239\191\189x" } },
    { "\237\160\128\n", { "\239\191\189\239\191\189\239\191\189" } },
    { string.rep("L", 20000) .. "\n", { string.rep("L", 20000) } },
  }
  for _, case in ipairs(line_cases) do
    local client, p = connect_peer({ "send:" .. hex(case[1]), "close" })
    p:close()  -- the peer has sent everything and gone
    for i, want in ipairs(case[2]) do eq(receive_wait(client), want, ("%q line %d"):format(case[1], i)) end
    expect_error("closed", client.receive, client)
    expect_error("closed", client.receive, client)
  end

  -- A line split across a timeout is read whole.
  local client, p = connect_peer({ "send:" .. hex("first "), "sleep:0.3", "send:" .. hex("second\n"), "sleep:0.2" })
  sleep(0.1)
  expect_error("timeout", client.receive, client)
  eq(receive_wait(client), "first second")
  p:close()

  -- Receive patterns and client time limits.
  client, p = connect_peer({ "send:" .. hex("x\ny\n"), "sleep:0.3" })
  sleep(0.05)
  eq(client:receive("*l"), "x")
  for _, pattern in ipairs({ "*a", "10", "+10", "0", 10, "18446744073709551615" }) do
    expect_error("not implemented", client.receive, client, pattern)
  end
  for _, pattern in ipairs({ "*L", "-1", "abc", "", string.rep("9", 21), "18446744073709551616", "+", " 10", "10 " }) do
    expect_error("bad argument #2 to `receive`: invalid receive pattern", client.receive, client, pattern)
  end
  expect_error("bad argument #2 to `LuaTcpClient.receive`: error converting Lua boolean to String (expected string or number)",
    client.receive, client, true)
  expect_error("not implemented", client.receive, client, "*L", "")
  expect_error("not implemented", client.receive, client, "*l", nil, 5)
  expect_error("bad argument #4 to `LuaTcpClient.receive`: error converting Lua integer to u64 (out of range)",
    client.receive, client, "*l", "", -1)
  expect_error("bad argument #4 to `LuaTcpClient.receive`: error converting Lua table to u64 (expected number or string coercible to number)",
    client.receive, client, "*l", nil, {})
  eq(client:receive(), "y")
  eq(count(client:settimeout(-1)), 0)
  eq(count(client:settimeout(0.5)), 0)
  eq(count(client:settimeout("2")), 0)
  eq(count(client:settimeout(math.huge)), 0)
  expect_error("cannot set a 0 duration timeout", client.settimeout, client, 0)
  expect_error("cannot set a 0 duration timeout", client.settimeout, client, -0.0)
  expect_error("cannot set a 0 duration timeout", client.settimeout, client, 1e-10)
  expect_error("timeout is not a number", client.settimeout, client, 0 / 0)
  expect_error("bad argument #2 to `LuaTcpClient.settimeout`: error converting Lua nil to f64 (expected number or string coercible to number)",
    client.settimeout, client)
  client:settimeout(5)
  t0 = now()
  expect_error("timeout", client.receive, client)
  assert(now() - t0 < scaled(2.5), "receive never waits")
  p:close()

  -- send, and close as the peer sees it.
  client, p = connect_peer({ "drain" })
  eq(client:send("abc"), 3)
  eq(client:send(""), 0)
  eq(client:send(42), 2)
  expect_error("bad argument #2 to `LuaTcpClient.send`: error converting Lua string to String (invalid utf-8 sequence of 1 bytes from index 1)",
    client.send, client, "a\255")
  expect_error("not implemented", client.send, client, "abc", 1)
  expect_error("not implemented", client.send, client, "abc", nil, 2)
  eq(count(client:close()), 0)
  eq(count(client:close()), 0)
  eq(p:read("*a"), hex("abc42"))
  p:close()

  -- A send larger than the free send buffer stops part way and says how much went out; the
  -- rest sent after that delivers the stream once, in order.
  local go, got = dir .. "/go", dir .. "/got"
  client, p = connect_peer({ "rcvbuf:65536", "await:" .. go, "save:" .. got })
  local pieces = {}
  for i = 1, 128 do pieces[i] = ("%07d\n"):format(i):rep(8192) end
  local data = table.concat(pieces)
  local ok, e = pcall(client.send, client, data)
  assert(not ok, "8 MiB fitted in the send buffer")
  local first = tostring(e):match("^[^\n]*")
  local sent = tonumber(first:match("^Resource temporarily unavailable %(os error 11%) after (%d+) of 8388608 bytes$"))
  assert(sent and sent > 0 and sent < #data, first)
  io.open(go, "wb"):close()
  local rest, deadline = data:sub(sent + 1), now() + hang_limit(20)
  while #rest > 0 and now() < deadline do
    ok, e = pcall(client.send, client, rest)
    if ok then
      rest = ""
    else
      local m = tostring(e):match("^[^\n]*")
      local n = m:match(" after (%d+) of " .. #rest .. " bytes$")
      if n then
        rest = rest:sub(tonumber(n) + 1)
      else
        eq(m, "Resource temporarily unavailable (os error 11)", "a send that wrote nothing")
        sleep(0.005)
      end
    end
  end
  eq(#rest, 0, "bytes left to send")
  client:close()
  p:read("*a")
  p:close()
  local f = io.open(got, "rb")
  local received = f:read("*a")
  f:close()
  eq(#received, #data, "bytes received")
  assert(received == data, "the stream came with bytes out of place")

  -- Writing to a peer that has gone raises an error; the process lives on.
  client, p = connect_peer({ "close" })
  p:close()
  sleep(0.05)
  local failure
  for _ = 1, 100 do
    local ok, e = pcall(client.send, client, string.rep("z", 65536))
    if not ok then
      failure = tostring(e):match("^[^\n]*")
      break
    end
  end
  assert(failure and failure:find("(os error ", 1, true), tostring(failure))

  -- curl as an outside client: the server reads an HTTP request line by line and answers it.
  server = socket.tcp4()
  server:bind("127.0.0.1", 0)
  server:settimeout(hang_limit(10))
  local _, web_port = server:getsockname()
  local curl = io.popen(("curl -s --max-time %d http://127.0.0.1:%d/hello"):format(hang_limit(10), web_port))
  local web = server:accept()
  eq(receive_wait(web), "GET /hello HTTP/1.1")
  local line
  repeat line = receive_wait(web) until line == ""
  web:send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhowdy")
  web:close()
  eq(curl:read("*a"), "howdy")
  curl:close()
  server:close()
end

local ok, err = pcall(run)
os.execute("rm -rf '" .. dir .. "'")
if not ok then error(err, 0) end

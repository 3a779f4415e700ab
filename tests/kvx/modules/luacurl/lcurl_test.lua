-- lcurl.safe against a real HTTP/1.1 and HTTPS peer on 127.0.0.1.
local curl = require("lcurl.safe")
local httpd = require("httpd")

-- Proxy settings of the environment would send the loopback requests elsewhere.
local ffi = require("ffi")
ffi.cdef("int unsetenv(const char *name); int getpid(void);")
for _, name in ipairs({"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) do
  ffi.C.unsetenv(name)
end

-- The message of a failed call: the error object's text up to its first line feed.
local function fails(f, ...)
  local ok, e = pcall(f, ...)
  assert(not ok, "expected a failure")
  local text = tostring(e)
  assert(text:sub(-1) == "\n" and text:find("\nstack traceback:", 1, true), text)
  return text:match("^(.-)\n")
end

local function eq(got, want, what)
  if got ~= want then
    error(string.format("%s: got %q, want %q", what or "value", tostring(got), tostring(want)), 2)
  end
end

local function starts(got, prefix, what)
  if type(got) ~= "string" or got:sub(1, #prefix) ~= prefix then
    error(string.format("%s: %q does not start with %q", what or "value", tostring(got), prefix), 2)
  end
end

-- Module table ------------------------------------------------------------------------------
do
  local want = {
    OPT_ACCEPT_ENCODING = 10102, OPT_FOLLOWLOCATION = 52, OPT_HTTPHEADER = 10023,
    OPT_IPRESOLVE = 113, OPT_POST = 47, OPT_POSTFIELDS = 10015, OPT_PROXY = 10004,
    OPT_SSL_VERIFYHOST = 81, OPT_SSL_VERIFYPEER = 64, OPT_USERAGENT = 10018,
    INFO_RESPONSE_CODE = 2097154, INFO_SIZE_DOWNLOAD = 3145736, INFO_REDIRECT_URL = 1048607,
  }
  local n = 0
  for k, v in pairs(curl) do
    n = n + 1
    if k == "easy" then eq(type(v), "function", k) else eq(v, want[k], k) end
  end
  eq(n, 14, "field count")
  assert(require("lcurl.safe") == curl)
end

-- Handles, escape, closed handles -------------------------------------------------------------
do
  local a, b = curl.easy(1, 2, 3), curl.easy()
  assert(a ~= b and getmetatable(a) == false)
  local cases = {
    {"abcXYZ019-._~", "abcXYZ019-._~"}, {"a b&c/d", "a%20b%26c%2Fd"}, {123, "123"},
    {"a\0b", "a%00b"}, {"\195\169", "%C3%A9"}, {"", ""}, {"\255", "%FF"},
  }
  for _, c in ipairs(cases) do eq(a:escape(c[1]), c[2], "escape " .. tostring(c[1])) end
  eq(fails(a.escape, a), "bad argument #2 to `EasyHandle.escape`: error converting Lua nil to string (expected string or number)")
  eq(fails(a.escape, a, {}), "bad argument #2 to `EasyHandle.escape`: error converting Lua table to string (expected string or number)")

  a:close()
  for _, call in ipairs({
    function() a:setopt(curl.OPT_POST, true) end, function() a:setopt(99999, {}) end,
    function() a:setopt(curl.OPT_POST, "bad") end, function() a:setopt_url("http://x/") end,
    function() a:setopt_useragent("x") end, function() a:getinfo(curl.INFO_RESPONSE_CODE) end,
    function() a:getinfo(0) end, function() a:getinfo_response_code() end, function() a:perform() end,
  }) do
    eq(fails(call), "curl handle is closed")
  end
  eq(a:escape("a b"), "a%20b")
  a:setopt_writefunction(function() end)  -- stored on a closed handle
  eq(fails(a.perform, a), "curl handle is closed")
  a:close()
  a:close()
  eq(fails(a.setopt, a, {}, 1), "bad argument #2 to `EasyHandle.setopt`: error converting Lua table to i64 (expected number or string coercible to number)")
end

-- Option values without a transfer -------------------------------------------------------------
do
  local h = curl.easy()
  local refused = {
    {curl.OPT_POST, "1", "number or boolean expected"}, {curl.OPT_POST, nil, "number or boolean expected"},
    {curl.OPT_IPRESOLVE, 3, "number or boolean expected"}, {curl.OPT_IPRESOLVE, -1, "number or boolean expected"},
    {curl.OPT_IPRESOLVE, 1.5, "number or boolean expected"}, {curl.OPT_IPRESOLVE, true, "number or boolean expected"},
    {curl.OPT_IPRESOLVE, "1", "number or boolean expected"}, {curl.OPT_USERAGENT, 5, "string expected"},
    {curl.OPT_POSTFIELDS, 5, "string expected"}, {curl.OPT_HTTPHEADER, "x", "array expected"},
  }
  for _, c in ipairs(refused) do
    eq(fails(h.setopt, h, c[1], c[2]), "bad argument #2 to `setopt`: " .. c[3], "option " .. c[1])
  end
  for _, v in ipairs({0, 1, 2, 2.0}) do h:setopt(curl.OPT_IPRESOLVE, v) end
  for _, v in ipairs({true, false, 1, -1, 0.5, 0 / 0, 0, -0.0}) do h:setopt(curl.OPT_POST, v) end
  for _, v in ipairs({true, 7, false, 0}) do h:setopt(curl.OPT_SSL_VERIFYHOST, v) end
  h:setopt("52", true)
  eq(fails(h.setopt_url, h, 5), "bad argument #2 to `setopt`: string expected")
  eq(fails(h.setopt, h, 99999, 1), "not implemented: Unsupported `setopt` option: 99999")
  eq(fails(h.setopt, h, -5, 1), "not implemented: Unsupported `setopt` option: -5")
  eq(fails(h.setopt_useragent, h, "ab\255"), "error converting Lua string to str (invalid utf-8 sequence of 1 bytes from index 2)")
  eq(fails(h.setopt_useragent, h, "a\0b"), "[75] Unknown error")
  eq(fails(h.setopt_useragent, h, "a\r\nX-Injected: 1"), "[43] A libcurl function was given a bad argument")
  eq(fails(h.setopt, h, curl.OPT_HTTPHEADER, {"A: 1", {}}), "error converting Lua table to String (expected string or number)")
  eq(fails(h.setopt, h, curl.OPT_HTTPHEADER, {"A: \255"}), "error converting Lua string to String (invalid utf-8 sequence of 1 bytes from index 3)")
  eq(fails(h.setopt, h, curl.OPT_HTTPHEADER, {"A: 1\0"}), "[75] Unknown error")
  eq(fails(h.setopt, h, curl.OPT_HTTPHEADER, {"A: 1\r\nB: 2"}), "[43] A libcurl function was given a bad argument")
  eq(h:getinfo(curl.INFO_REDIRECT_URL), nil)
  eq(h:getinfo(curl.INFO_RESPONSE_CODE), 0)
  eq(h:getinfo(curl.INFO_SIZE_DOWNLOAD), 0)
  eq(fails(h.getinfo, h, 0), "not implemented: Unsupported `getinfo` key: 0")
  for _, bad in ipairs({5, "f", true, coroutine.create(function() end)}) do
    eq(fails(h.setopt_writefunction, h, bad), "invalid object type")
    eq(fails(h.setopt_headerfunction, h, bad), "invalid object type")
  end
  eq(fails(h.setopt_writefunction, h, {}), "error converting Lua nil to function")
  eq(fails(h.setopt_writefunction, h, setmetatable({}, {__index = function() error("lookup refused", 0) end})), "lookup refused")
end

-- Transfers ------------------------------------------------------------------------------------
httpd.with_server(function(server)
  local function get(path, setup)
    local h = curl.easy()
    h:setopt_url(server.http .. path)
    local parts = {}
    h:setopt_writefunction(function(chunk) parts[#parts + 1] = chunk end)
    if setup then setup(h) end
    h:perform()
    return table.concat(parts), h
  end

  -- No callbacks: the body is discarded; 404 is not a failure.
  local h = curl.easy()
  h:setopt_url(server.http .. "/status/404")
  h:perform()
  eq(h:getinfo_response_code(), 404)
  eq(h:getinfo(curl.INFO_SIZE_DOWNLOAD), #"status 404")

  -- POST bodies with zero bytes arrive exactly; a later POSTFIELDS replaces the body.
  local body = get("/echo", function(e) e:setopt(curl.OPT_POSTFIELDS, "a\0b\0\255") end)
  starts(body, "POST /echo\n", "post")
  eq(body:sub(-5), "a\0b\0\255", "post body")
  local twice = get("/echo", function(e) e:setopt(curl.OPT_POSTFIELDS, "first") e:setopt(curl.OPT_POSTFIELDS, "2nd") end)
  eq(twice:sub(-4), "\n2nd", "replaced body")
  local posted = get("/echo", function(e) e:setopt(curl.OPT_POST, 0.5) end)
  starts(posted, "POST /echo\n", "post flag")
  eq(posted:sub(-2), "\n\n", "post without fields sends no body")
  starts(get("/echo", function(e) e:setopt(curl.OPT_POST, true) e:setopt(curl.OPT_POST, -0.0) end), "GET /echo\n")

  -- Header lists: both lines, a nil hole, an empty table, a bad element keeping the old list.
  local e2 = curl.easy()
  e2:setopt_url(server.http .. "/echo")
  local seen = {}
  e2:setopt_writefunction(function(c) seen[#seen + 1] = c end)
  local function run_e2() seen = {} e2:perform() return table.concat(seen) end
  e2:setopt(curl.OPT_HTTPHEADER, {"X-One: 1", "X-Two: 2"})
  local text = run_e2()
  assert(text:find("\nX-One: 1\n", 1, true) and text:find("\nX-Two: 2\n", 1, true), text)
  e2:setopt(curl.OPT_HTTPHEADER, {"X-A: a", nil, "X-C: c"})
  text = run_e2()
  assert(text:find("\nX-A: a\n", 1, true) and not text:find("X-C", 1, true) and not text:find("X-One", 1, true), text)
  fails(e2.setopt, e2, curl.OPT_HTTPHEADER, {"X-B: b", {}})
  text = run_e2()
  assert(text:find("\nX-A: a\n", 1, true) and not text:find("X-B", 1, true), text)
  e2:setopt(curl.OPT_HTTPHEADER, {})
  text = run_e2()
  assert(not text:find("X-A", 1, true), text)
  e2:setopt_useragent("lcurl-test/1")
  assert(run_e2():find("\nUser-Agent: lcurl-test/1\n", 1, true))

  -- Proxy in absolute form: the peer itself acts as the proxy.
  local proxied = get("/ignored", function(e)
    e:setopt_url("http://proxied.invalid/path?q=1")
    e:setopt(curl.OPT_PROXY, server.http)
  end)
  starts(proxied, "GET http://proxied.invalid/path?q=1\n", "absolute form")

  -- No text option puts a line break into the request: the ones libcurl copies into a header
  -- refuse it at once; the URL and the proxy go through libcurl's URL parser, which refuses every
  -- control byte itself, so perform fails. The peer never sees a line of the caller's.
  local injected = "gzip\r\nX-Injected: 1\r\n\r\nGET /second HTTP/1.1\r\nHost: x"
  local text_options = {
    {"URL", 10002, server.http .. "/echo" .. injected}, {"PROXY", curl.OPT_PROXY, server.http .. "/" .. injected},
    {"USERAGENT", curl.OPT_USERAGENT, injected, "[43] "}, {"ACCEPT_ENCODING", curl.OPT_ACCEPT_ENCODING, injected, "[43] "},
    {"HTTPHEADER", curl.OPT_HTTPHEADER, {"X-Fine: " .. injected}, "[43] "},
  }
  get("/received")
  for _, c in ipairs(text_options) do
    local e = curl.easy()
    e:setopt_url(server.http .. "/echo")
    local ok, err = pcall(e.setopt, e, c[2], c[3])
    if c[4] then
      assert(not ok, c[1] .. " took a line break")
      starts(tostring(err), c[4], c[1])
    else
      assert(ok, tostring(err))
      starts(fails(e.perform, e), "[", c[1] .. " performed")
    end
    local seen = get("/received")
    assert(not seen:find("X-Injected", 1, true) and not seen:find("/second", 1, true), c[1] .. " reached the peer: " .. seen)
  end

  -- Content decoding.
  eq(get("/gzip", function(e) e:setopt(curl.OPT_ACCEPT_ENCODING, "") end), ("unpacked "):rep(1000), "gzip")

  -- Redirects: a chain is followed; a loop ends; only http and https are followed.
  local done, r = get("/redirect/3", function(e) e:setopt(curl.OPT_FOLLOWLOCATION, true) end)
  eq(done, "done")
  eq(r:getinfo_response_code(), 200)
  local _, nofollow = get("/redirect/1")
  eq(nofollow:getinfo(curl.INFO_REDIRECT_URL), server.http .. "/redirect/0")
  local loop = curl.easy()
  loop:setopt_url(server.http .. "/loop")
  loop:setopt(curl.OPT_FOLLOWLOCATION, 1)
  starts(fails(loop.perform, loop), "[47] ", "redirect loop")
  local ftp = curl.easy()
  ftp:setopt_url(server.http .. "/ftp")
  ftp:setopt(curl.OPT_FOLLOWLOCATION, 1)
  starts(fails(ftp.perform, ftp), "[1] Unsupported protocol", "redirect to ftp")
  local other = curl.easy()
  other:setopt_url("gopher://127.0.0.1:" .. server.port .. "/")
  starts(fails(other.perform, other), "[1] Unsupported protocol", "protocol list")
  local _, bad = get("/badredirect")
  eq(bad:getinfo(curl.INFO_REDIRECT_URL), server.http .. "/caf%e9", "libcurl encodes 8-bit redirect targets")

  -- HTTPS with a certificate made at test time.
  local tls = curl.easy()
  tls:setopt_url(server.https .. "/echo")
  starts(fails(tls.perform, tls), "[60] ", "default verification")
  local again = fails(tls.perform, tls)
  starts(again, "[60] ", "second failure")
  tls:setopt(curl.OPT_SSL_VERIFYPEER, false)
  tls:setopt(curl.OPT_SSL_VERIFYHOST, false)
  tls:perform()
  eq(tls:getinfo_response_code(), 200)

  -- Earlier failure details never leak into later messages.
  local leak = curl.easy()
  leak:setopt_url("http://127.0.0.1:1/")
  local first = fails(leak.perform, leak)
  starts(first, "[7] ")
  assert(first:find("(", 1, true), "connection failures carry a detail: " .. first)
  eq(fails(leak.setopt_useragent, leak, "a\0"), "[75] Unknown error")

  -- Write callback results (the body of /status/200 is the 10 bytes "status 200").
  local rows = {
    {function(c) end, true}, {function(c) return true end, true}, {function(c) return #c end, true},
    {function(c) return #c + 0.5 end, true}, {function(c) return "x" end, true}, {function(c) return {} end, true},
    {function(c) return nil end, false}, {function(c) return false end, false}, {function(c) return 0 end, false},
    {function(c) return -1 end, false}, {function(c) return #c - 1 end, false}, {function(c) return #c + 1 end, false},
    {function(c) return 0 / 0 end, false}, {function(c) return 2 ^ 70 end, false}, {function(c) return 268435457 end, false},
    {function(c) error("callback fails") end, false},
  }
  for i, row in ipairs(rows) do
    local e = curl.easy()
    e:setopt_url(server.http .. "/status/200")
    e:setopt_writefunction(row[1])
    local ok, err = pcall(e.perform, e)
    if row[2] then
      assert(ok, "row " .. i .. ": " .. tostring(err))
    else
      assert(not ok, "row " .. i .. " should stop the transfer")
      starts(tostring(err), "[23] Failed writing received data to disk/application", "row " .. i)
    end
  end

  -- Header callback: every line with its line end; 0 stops at the status line.
  local lines = {}
  get("/status/200", function(e) e:setopt_headerfunction(function(l) lines[#lines + 1] = l return true end) end)
  starts(lines[1], "HTTP/1.1 200", "status line")
  eq(lines[#lines], "\r\n", "last header line")
  for _, l in ipairs(lines) do assert(l:sub(-2) == "\r\n", l) end
  local count = 0
  local stop = curl.easy()
  stop:setopt_url(server.http .. "/status/200")
  stop:setopt_headerfunction(function(l) count = count + 1 return 0 end)
  starts(fails(stop.perform, stop), "[23] ")
  eq(count, 1, "header lines seen before the stop")

  -- Objects: a field, an __index field, the lookup happens once.
  local got = {}
  local obj = {write = function(self, chunk) got[#got + 1] = {self, chunk} end}
  local oh = curl.easy()
  oh:setopt_url(server.http .. "/status/200")
  oh:setopt_writefunction(obj)
  obj.write = function() error("replaced field must not be called") end
  oh:perform()
  assert(got[1][1] == obj and got[1][2] == "status 200")
  local proto = {write = function(self, chunk) self.n = (self.n or 0) + #chunk end}
  local inst = setmetatable({}, {__index = proto})
  oh:setopt_writefunction(inst)
  oh:perform()
  eq(inst.n, 10)
  local header_obj = {lines = 0}
  function header_obj:header(line) self.lines = self.lines + 1 return #line end
  local ud = newproxy(true)
  local ud_seen = 0
  getmetatable(ud).__index = {write = function(self, chunk) assert(self == ud) ud_seen = ud_seen + #chunk end}
  local hh = curl.easy()
  hh:setopt_url(server.http .. "/status/200")
  hh:setopt_headerfunction(header_obj)
  hh:setopt_writefunction(ud)
  hh:perform()
  assert(header_obj.lines >= 3, header_obj.lines)
  eq(ud_seen, 10, "userdata object")
  eq(fails(oh.setopt_writefunction, oh, {}), "error converting Lua nil to function")
  oh:perform()  -- the previous callback stays
  eq(inst.n, 20)
  oh:setopt_writefunction(nil)
  oh:perform()
  eq(inst.n, 20)

  -- Re-entry during a transfer.
  local outer, other2 = curl.easy(), curl.easy()
  outer:setopt_url(server.http .. "/status/200")
  local results = {}
  local function try(name, f)
    local ok, e = pcall(f)
    results[name] = ok and "ok" or tostring(e):match("^(.-)\n")
  end
  outer:setopt_writefunction(function()
    try("perform other", function() other2:perform() end)
    try("perform self", function() outer:perform() end)
    try("getinfo self", function() outer:getinfo(curl.INFO_RESPONSE_CODE) end)
    try("setopt self", function() outer:setopt(curl.OPT_POST, true) end)
    try("close self", function() outer:close() end)
    try("set callback self", function() outer:setopt_writefunction(nil) end)
    try("escape self", function() outer:escape("x") end)
    try("setopt other", function() other2:setopt(curl.OPT_POST, true) end)
    try("escape other", function() other2:escape("x") end)
  end)
  outer:perform()
  local want = {
    ["perform other"] = "mutable callback called recursively",
    ["perform self"] = "mutable callback called recursively",
    ["getinfo self"] = "bad argument `self` to `EasyHandle.getinfo`: error mutably borrowing userdata",
    ["setopt self"] = "bad argument `self` to `EasyHandle.setopt`: error mutably borrowing userdata",
    ["close self"] = "bad argument `self` to `EasyHandle.close`: error mutably borrowing userdata",
    ["set callback self"] = "bad argument `self` to `EasyHandle.setopt_writefunction`: error mutably borrowing userdata",
    ["escape self"] = "bad argument `self` to `EasyHandle.escape`: error borrowing userdata",
    ["setopt other"] = "ok", ["escape other"] = "ok",
  }
  for k, v in pairs(want) do eq(results[k], v, k) end

  -- Callbacks run on the coroutine that called perform.
  local co = coroutine.create(function()
    local e = curl.easy()
    e:setopt_url(server.http .. "/status/200")
    local where
    e:setopt_writefunction(function() where = coroutine.running() end)
    e:perform()
    return where
  end)
  local ok, where = coroutine.resume(co)
  assert(ok and where == co, tostring(where))

  -- A failed perform, then a good one with the same options.
  local retry = curl.easy()
  retry:setopt_url(server.http .. "/bytes/100000")
  local fail_first = true
  local total = 0
  retry:setopt_writefunction(function(c)
    if fail_first then return false end
    total = total + #c
  end)
  starts(fails(retry.perform, retry), "[23] ")
  fail_first = false
  retry:perform()
  eq(total, 100000)

  -- A large stream arrives whole and in order, in chunks of at most the 64 KiB receive buffer.
  local n, sum, firsts, largest = 0, 0, nil, 0
  local big = curl.easy()
  big:setopt_url(server.http .. "/bytes/5000000")
  big:setopt_writefunction(function(c)
    if not firsts then firsts = c:sub(1, 4) end
    n = n + #c
    largest = math.max(largest, #c)
    sum = (sum + c:byte(#c)) % 65536
  end)
  big:perform()
  eq(n, 5000000)
  eq(firsts, "\0\1\2\3")
  assert(largest <= 65536, largest)

  -- 2,000 handles created and collected leave no descriptor behind.
  local fd_dir = "/proc/" .. ffi.C.getpid() .. "/fd"
  local function fds()
    local p = io.popen("ls " .. fd_dir .. " | wc -l")
    local c = tonumber(p:read("*l"))
    p:close()
    return c
  end
  collectgarbage()
  local before = fds()
  for i = 1, 2000 do
    local e = curl.easy()
    if i % 20 == 0 then
      e:setopt_url(server.http .. "/status/200")
      e:perform()
    end
  end
  collectgarbage()
  collectgarbage()
  -- A leak of one descriptor per handle leaves 2000 behind, one per connecting handle 100. The
  -- count is of the whole process, where a connection of an earlier handle may close meanwhile,
  -- so a few either way are not a leak.
  local after = fds()
  assert(math.abs(after - before) <= 10,
         string.format("descriptors after 2000 handles: got %d, before %d", after, before))
end)

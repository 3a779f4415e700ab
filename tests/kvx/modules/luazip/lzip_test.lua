-- The lzip module from Lua: every method, its errors, closed handles, readers that outlive their
-- archive, and garbage collection of handles. Fixtures are made here with Python's zipfile and
-- Info-ZIP's zip in a scratch folder.
local lzip = require("lzip")

local function fails(f, ...)
  local ok, e = pcall(f, ...)
  assert(not ok, "expected an error")
  return tostring(e)
end

-- The error object's text: the message, a line feed, the traceback, a final line feed.
local function expect_error(message, f, ...)
  local text = fails(f, ...)
  if text:sub(1, #message + 1) ~= message .. "\n" then
    error(("expected error %q, got %q"):format(message, text), 2)
  end
  assert(text:find("\nstack traceback:", 1, true) and text:sub(-1) == "\n", text)
end

local function eq(got, want, what)
  if got ~= want then error(("%s: expected %q, got %q"):format(what or "value", tostring(want), tostring(got)), 2) end
end

local dir = io.popen("mktemp -d"):read("*l")
local function path(name) return dir .. "/" .. name end
local function sh(command) assert(os.execute("cd '" .. dir .. "' && " .. command) == 0, command) end

local function make_fixtures()
  local script = io.open(path("make.py"), "wb")
  script:write([[
import zipfile, warnings
warnings.simplefilter('ignore')
with zipfile.ZipFile('main.zip', 'w') as z:
    z.writestr(zipfile.ZipInfo('hello.txt'), b'hello')
    z.writestr('deflated.txt', b'0123456789' * 1000, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr('dir/', b'')
    z.writestr('1', b'named one')
    z.writestr('hello.txt', b'second')
    z.writestr('bytes', bytes(range(256)))
with zipfile.ZipFile('long.zip', 'w') as z:
    z.writestr('n' * 200, b'x')
with zipfile.ZipFile('empty.zip', 'w'):
    pass
with zipfile.ZipFile('crc.zip', 'w') as z:
    z.writestr('x', b'abc')
data = bytearray(open('crc.zip', 'rb').read())
at = data.find(b'PK\x01\x02') + 16
data[at] ^= 1
open('crc.zip', 'wb').write(data)
open('text.txt', 'w').write('this is not a zip archive\n')
big = bytes((i * 7919 + (i >> 9)) % 251 for i in range(900000))
open('big.bin', 'wb').write(big)
with zipfile.ZipFile('big.zip', 'w') as z:
    z.writestr('stored', big)
    z.writestr('deflated', big, compress_type=zipfile.ZIP_DEFLATED)
]])
  script:close()
  sh("/usr/bin/python3 make.py")
  sh("zip -q -P pw enc.zip text.txt")
end

local function run()
  make_fixtures()

  -- The module table holds `open` and nothing else.
  local n = 0
  for _ in pairs(lzip) do n = n + 1 end
  eq(n, 1, "module fields")
  eq(type(lzip.open), "function")

  -- open
  expect_error("No such file or directory (os error 2)", lzip.open, path("missing.zip"))
  expect_error("EOCD not found", lzip.open, path("text.txt"))
  expect_error("bad argument #1: error converting Lua nil to String (expected string or number)", lzip.open)
  expect_error("bad argument #1: error converting Lua table to String (expected string or number)", lzip.open, {})

  -- An archive without entries.
  local empty = lzip.open(path("empty.zip"))
  eq(empty:GetNumFiles(), 0)
  eq(empty:GetFileName(1), nil)
  expect_error("zip:OpenFile(): invalid index", empty.OpenFile, empty, 1)

  local zip = lzip.open(path("main.zip"))
  eq(zip:GetNumFiles(), 6)
  eq(getmetatable(zip), false)
  eq(zip.NoSuchMethod, nil)
  assert(tostring(zip):match("^userdata: "))

  -- Names and sizes by 1-based index; numeric strings are integers here.
  eq(zip:GetFileName(1), "hello.txt")
  eq(zip:GetFileName("2"), "deflated.txt")
  eq(zip:GetFileName(2.9), "deflated.txt")
  eq(zip:GetFileSize(2), 10000)
  for _, index in ipairs({ 0, -1, 7, -0.0 }) do
    eq(zip:GetFileName(index), nil, "name " .. index)
    eq(zip:GetFileSize(index), nil, "size " .. index)
  end
  expect_error("bad argument #2 to `ZipArchiveHandle.GetFileName`: error converting Lua string to i64 (expected number or string coercible to number)",
    zip.GetFileName, zip, "abc")
  expect_error("bad argument #2 to `ZipArchiveHandle.GetFileName`: error converting Lua number to i64 (out of range)",
    zip.GetFileName, zip, 2 ^ 63)
  expect_error("bad argument #2 to `ZipArchiveHandle.GetFileSize`: error converting Lua number to i64 (out of range)",
    zip.GetFileSize, zip, 0 / 0)
  expect_error("bad argument #2 to `ZipArchiveHandle.GetFileName`: error converting Lua table to i64 (expected number or string coercible to number)",
    zip.GetFileName, zip, {})

  -- Self checks, reported before a bad argument.
  expect_error("bad argument `self` to `ZipArchiveHandle.GetNumFiles`: error converting Lua missing argument to userdata",
    zip.GetNumFiles)
  expect_error("bad argument `self` to `ZipArchiveHandle.GetNumFiles`: userdata is not expected type",
    zip.GetNumFiles, 42)
  local reader = zip:OpenFile(1)
  expect_error("bad argument `self` to `ZipArchiveHandle.GetNumFiles`: userdata is not expected type",
    zip.GetNumFiles, reader)
  expect_error("bad argument `self` to `ZipArchiveHandle.GetFileName`: userdata is not expected type",
    zip.GetFileName, reader, "abc")
  -- One metatable per type and state: the archive's methods are the same functions.
  eq(empty.GetNumFiles, zip.GetNumFiles)

  -- OpenFile picks by the argument's type.
  eq(zip:OpenFile(1):Read("*a"), "hello")
  eq(zip:OpenFile(1.0):Read("*a"), "hello")
  eq(zip:OpenFile("1"):Read("*a"), "named one")       -- a digit string is a name
  eq(zip:OpenFile("hello.txt"):Read("*a"), "hello")   -- the first of two equal names
  eq(zip:OpenFile(5):Read("*a"), "second")
  eq(zip:OpenFile("HELLO.TXT"), nil)
  eq(zip:OpenFile("hello.txt "), nil)
  for _, bad in ipairs({ 0, 7, -1 }) do
    expect_error("zip:OpenFile(): invalid index", zip.OpenFile, zip, bad)
  end
  for _, bad in ipairs({ 1.5, true, {}, print, 0 / 0, -0.0 }) do
    expect_error("Usage: zip:OpenFile(index) or zip:OpenFile(fileName)", zip.OpenFile, zip, bad)
  end
  expect_error("Usage: zip:OpenFile(index) or zip:OpenFile(fileName)", zip.OpenFile, zip)

  -- A directory entry reads as empty.
  local d = zip:OpenFile("dir/")
  eq(d:Length(), 0)
  eq(d:Read("*a"), "")
  eq(d:Read(10), "")

  -- Read forms.
  local f = zip:OpenFile(1)
  eq(f:Length(), 5)
  eq(f:Read(0), "")
  eq(f:Read(3), "hel")
  eq(f:Read(3), "lo")
  eq(f:Read(3), "")
  eq(f:Read("*a"), "")
  eq(f:Length(), 5)
  local b = zip:OpenFile("bytes"):Read(2 ^ 53)  -- a huge count returns what the entry holds
  eq(#b, 256)
  eq(b:byte(1), 0)
  eq(b:byte(256), 255)
  local big = zip:OpenFile("deflated.txt")
  eq(big:Read(10001), string.rep("0123456789", 1000))

  local formats = {
    { -1, "-1" }, { -0.0, "-0" }, { 2.5, "2.5" }, { 1e21, "1000000000000000000000" },
    { 0 / 0, "NaN" }, { math.huge, "inf" }, { -math.huge, "-inf" }, { true, "true" },
    { false, "false" }, { "*l", "*l" }, { "", "" }, { "*A", "*A" },
  }
  local g = zip:OpenFile(2)
  for _, case in ipairs(formats) do
    expect_error("zipFile:Read(): unrecognised format: " .. case[2], g.Read, g, case[1])
  end
  expect_error("zipFile:Read(): unrecognised format: nil", g.Read, g)
  local t = {}
  expect_error("zipFile:Read(): unrecognised format: " .. tostring(t), g.Read, g, t)
  expect_error("bad argument #2 to `ZipFileHandle.Read`: error converting Lua string to str (invalid utf-8 sequence of 1 bytes from index 1)",
    g.Read, g, "a\255")
  eq(g:Read("*a"), string.rep("0123456789", 1000))  -- the failed calls read nothing

  -- Two readers of one entry, read alternately.
  local r1, r2 = zip:OpenFile(2), zip:OpenFile(2)
  local p1, p2 = {}, {}
  repeat
    local a, c = r1:Read(777), r2:Read(1000)
    p1[#p1 + 1], p2[#p2 + 1] = a, c
  until a == "" and c == ""
  eq(table.concat(p1), string.rep("0123456789", 1000))
  eq(table.concat(p2), string.rep("0123456789", 1000))

  -- A reader outlives its archive's Close and its collection.
  local keep = zip:OpenFile(2)
  eq(keep:Read(5), "01234")
  zip:Close()
  zip:Close()
  expect_error("zip handle is closed", zip.GetNumFiles, zip)
  expect_error("zip handle is closed", zip.GetFileName, zip, 1)
  expect_error("zip handle is closed", zip.GetFileSize, zip, 1)
  expect_error("zip handle is closed", zip.OpenFile, zip, true)
  expect_error("bad argument #2 to `ZipArchiveHandle.GetFileName`: error converting Lua string to i64 (expected number or string coercible to number)",
    zip.GetFileName, zip, "abc")
  zip = nil
  collectgarbage()
  collectgarbage()
  eq(#keep:Read("*a"), 9995)

  keep:Close()
  keep:Close()
  expect_error("zip file handle is closed", keep.Read, keep, "*a")
  expect_error("zip file handle is closed", keep.Read, keep, {})
  expect_error("zip file handle is closed", keep.Length, keep)

  -- Bad data and refused entries.
  local crc = lzip.open(path("crc.zip"))
  expect_error("entry data does not match its CRC-32", crc:OpenFile(1).Read, crc:OpenFile(1), "*a")
  local enc = lzip.open(path("enc.zip"))
  eq(enc:GetNumFiles(), 1)
  eq(enc:GetFileName(1), "text.txt")
  eq(enc:GetFileSize(1), 26)
  expect_error("encrypted entries are not supported", enc.OpenFile, enc, 1)

  -- Collected handles give their files back.
  local stat = io.open("/proc/self/stat")
  local pid = stat:read("*n")
  stat:close()
  -- Pipes left out: the end of the listing's own pipe that popen closes in this process may or
  -- may not be closed yet when ls looks (a busy machine shows it), and archives are no pipes.
  local function open_descriptors()
    local count = 0
    local ls = io.popen("ls -l /proc/" .. pid .. "/fd")
    for line in ls:lines() do
      if line:find(" -> ", 1, true) and not line:find("pipe:", 1, true) then count = count + 1 end
    end
    ls:close()
    return count
  end
  collectgarbage()
  local before = open_descriptors()
  for _ = 1, 300 do
    local a = lzip.open(path("main.zip"))
    a:OpenFile(2):Read(1)
  end
  collectgarbage()
  collectgarbage()
  eq(open_descriptors(), before, "open descriptors after collection")

  -- A finaliser that closes an archive may run while that archive's entry name is being
  -- pushed; the name must not be freed under the push.
  collectgarbage("setpause", 0)
  collectgarbage("setstepmul", 1000000)
  local long_name = string.rep("n", 200)
  for _ = 1, 300 do
    local a = lzip.open(path("long.zip"))
    local proxy = newproxy(true)
    getmetatable(proxy).__gc = function() a:Close() end
    proxy = nil
    for _ = 1, 20 do
      local ok, name = pcall(a.GetFileName, a, 1)
      if ok and name ~= nil then eq(name, long_name, "name pushed while a finaliser closes") end
    end
  end

  -- Pieces are pushed from the reader's own buffer; a finaliser run by that push may read from
  -- the same reader (refilling it) or close it, and the piece keeps its bytes.
  local source = io.open(path("big.bin"), "rb")
  local whole = source:read("*a")
  source:close()
  local big = lzip.open(path("big.zip"))
  for _, name in ipairs({ "stored", "deflated" }) do
    for _, action in ipairs({ "read", "close" }) do
      local f = big:OpenFile(name)
      local consumed, pieces = 0, 0
      local function arm()
        local proxy = newproxy(true)
        getmetatable(proxy).__gc = function()
          if action == "close" then
            f:Close()
          else
            local ok, s = pcall(f.Read, f, 150001)
            if ok then consumed = consumed + #s end
          end
        end
      end
      while true do
        arm()
        local at = consumed
        local ok, s = pcall(f.Read, f, 100003)
        if not ok then
          assert(action == "close" and tostring(s):find("zip file handle is closed", 1, true), tostring(s))
          break
        end
        if s == "" then break end
        pieces = pieces + 1
        eq(s, whole:sub(at + 1, at + #s), ("%s piece at %d (%s)"):format(name, at, action))
        -- The finaliser's bytes, if it ran during the push, come after this piece.
        consumed = consumed + #s
      end
      assert(pieces > 0, name .. " " .. action)
    end
  end

  collectgarbage("setpause", 200)
  collectgarbage("setstepmul", 200)
end

local ok, err = pcall(run)
os.execute("rm -rf '" .. dir .. "'")
if not ok then error(err, 0) end

-- What the fuzzer of the main state and the fuzzers of its sub-scripts share: a seeded random
-- stream, a pool of hostile values, the call log (each call written and flushed before it is
-- made) and the module functions and handle methods. Loaded as text in both kinds of state, so
-- it uses nothing of the host API itself; the main state hands it a function that calls host
-- functions back (`reenter`).
--
-- core.new{seed, log_path, work, reenter, tag} gives the fuzzer object.
local bit = require "bit"

local core = {}

-- The keys of a table, walked with `next` rather than a `pairs` loop: in a finaliser this
-- LuaJIT can spin for ever in a compiled `pairs` loop (it enters the loop's trace again at
-- every exit, since no side trace may be recorded there), and finalisers reach all of this.
local function keys(t)
  local list, k = {}, next(t)
  while k ~= nil do
    list[#list + 1] = k
    k = next(t, k)
  end
  return list
end
core.keys = keys

-- Park-Miller: deterministic for a seed, independent of math.random (which the fuzzed code
-- could reseed).
local function stream(seed)
  local x = (math.floor(math.abs(seed)) % 2147483646) + 1
  local r = {}
  function r.int(n)  -- 1..n
    x = (x * 16807) % 2147483647
    return (x % n) + 1
  end
  function r.chance(k) return r.int(k) == 1 end
  function r.pick(list) return list[r.int(#list)] end
  return r
end

-- A stored zip archive of the given entries, written by hand (CRC-32 included).
local crc_table
local function crc32(s)
  if not crc_table then
    crc_table = {}
    for i = 0, 255 do
      local c = i
      for _ = 1, 8 do
        if bit.band(c, 1) == 1 then c = bit.bxor(0xEDB88320, bit.rshift(c, 1)) else c = bit.rshift(c, 1) end
      end
      crc_table[i] = c
    end
  end
  local c = 0xFFFFFFFF
  for i = 1, #s do
    c = bit.bxor(crc_table[bit.band(bit.bxor(c, s:byte(i)), 0xFF)], bit.rshift(c, 8))
  end
  return bit.bxor(c, 0xFFFFFFFF)
end
local function le(n, bytes)
  local t = {}
  for i = 1, bytes do
    t[i] = string.char(bit.band(n, 0xFF))
    n = bit.rshift(n, 8)
  end
  return table.concat(t)
end
function core.stored_zip(entries)
  local locals, central, offset = {}, {}, 0
  for _, e in ipairs(entries) do
    local name, data = e[1], e[2]
    local crc = crc32(data)
    local head = "PK\3\4" .. le(20, 2) .. le(0, 2) .. le(0, 2) .. le(0, 4) .. le(crc, 4) ..
                 le(#data, 4) .. le(#data, 4) .. le(#name, 2) .. le(0, 2) .. name
    locals[#locals + 1] = head .. data
    central[#central + 1] = "PK\1\2" .. le(20, 2) .. le(20, 2) .. le(0, 2) .. le(0, 2) ..
                            le(0, 4) .. le(crc, 4) .. le(#data, 4) .. le(#data, 4) ..
                            le(#name, 2) .. le(0, 2) .. le(0, 2) .. le(0, 2) .. le(0, 2) ..
                            le(0, 4) .. le(offset, 4) .. name
    offset = offset + #head + #data
  end
  local cd = table.concat(central)
  return table.concat(locals) .. cd .. "PK\5\6" .. le(0, 2) .. le(0, 2) .. le(#entries, 2) ..
         le(#entries, 2) .. le(#cd, 4) .. le(offset, 4) .. le(0, 2)
end

-- A short description of a value for the log; never calls a metamethod.
local function describe(v)
  local t = type(v)
  if t == "string" then
    if #v > 40 then return string.format("string(%d)%q..", #v, v:sub(1, 20)) end
    return string.format("%q", v)
  elseif t == "number" then
    if v ~= v then return "nan" end
    return string.format("%.17g", v)
  elseif t == "boolean" or t == "nil" then
    return tostring(v)
  end
  return t
end
core.describe = describe

local function describe_args(args, n)
  local parts = {}
  for i = 1, math.min(n, 12) do parts[i] = describe(args[i]) end
  if n > 12 then parts[#parts + 1] = string.format("...(%d)", n) end
  return table.concat(parts, ", ")
end

function core.new(options)
  local fz = {
    rng = stream(options.seed),
    calls = 0,
    tag = options.tag or "main",
    work = options.work,
    reenter = options.reenter or function() end,
    handles = {},  -- live handles of the modules and the host, by kind
    depth = 0,
  }
  local rng = fz.rng
  local log = options.log_path and io.open(options.log_path, "a")

  function fz.note(text)
    if log then
      log:write(fz.tag, " ", text, "\n")
      log:flush()
    end
  end

  -- Calls f with the arguments in protected mode, logged first; its results are dropped.
  function fz.call(name, f, args, n)
    fz.calls = fz.calls + 1
    fz.note(string.format("%d %s(%s)", fz.calls, name, describe_args(args, n)))
    fz.depth = fz.depth + 1
    local ok, err = pcall(f, unpack(args, 1, n))
    fz.depth = fz.depth - 1
    return ok, err
  end

  -- Host calls from callbacks, metamethods and finalisers, at most a few levels deep.
  local function reenter()
    if fz.depth < 4 then fz.reenter() end
  end

  local numbers = {
    0, -0.0, 1, -1, 0.5, -0.5, 1.5, 2, 3, 10, 100, 200, 255, 256, 1000, 65535, 65536, -65536,
    2 ^ 31 - 1, 2 ^ 31, -2 ^ 31, -2 ^ 31 - 1, 2 ^ 32 - 1, 2 ^ 32, 2 ^ 53, 2 ^ 53 + 2, -2 ^ 53,
    2 ^ 63, -2 ^ 63, 2 ^ 63 - 1024, 2 ^ 64, -2 ^ 64, 1e15, 1e300, -1e300, 1 / 0, -1 / 0, 0 / 0,
    4.9e-324, -4.9e-324, 2.2250738585072014e-308, 1e-9, 0.999999999, 4294967295.5, -0.999,
  }
  local strings = {
    "", "a", "0", "1", "-1", "1e3", "0x10", " 12 ", "nan", "inf", "1e400", "\0", "a\0b", "\0\0\0",
    "\255", "\195", "\237\160\128", "\244\144\128\128", "\192\128", "h\195\169llo", "\226\130",
    "^1red^xFFFFFF^", "^", "^x", "^xGG0000", "%s%d%n%%", "%", "%99999999d", "%.300f", "*a", "*l",
    "*L", "ASYNC", "CLAMP", "MIPMAP", "NEAREST", "LEFT", "CENTER", "RIGHT", "CENTER_X", "RIGHT_X",
    "FIXED", "VAR", "VAR BOLD", "FONTIN SC", "LEFTBUTTON", "RETURN", "ESCAPE", "WHEELUP", "a,b,",
    ",", "dpi_aware", "DPI_AWARE", "127.0.0.1", "0.0.0.0", "localhost", "*", "**", "?", "[",
    "%a+", "(()", "%b()", "[^%z]", "(.-)%1", "%f[%w]", "\n", "\r\n", "\t", "x\ry\nz",
    string.rep("x", 300), string.rep("\255", 100), string.rep("^1", 200), string.rep("%", 101),
    string.rep("ab\0", 2000), string.rep("(", 300), string.rep("\228\184\173", 3000),
  }
  fz.long_string = string.rep("long ", 14000)

  local function raising() error("a raising value", 0) end
  local function raising_object() error(setmetatable({}, {__tostring = raising})) end
  local function calling(...)
    reenter()
    return ...
  end

  -- A fresh hostile value; `depth` keeps nested tables small.
  function fz.value(depth)
    depth = depth or 0
    local k = rng.int(20)
    if k <= 5 then return rng.pick(numbers)
    elseif k <= 10 then return rng.pick(strings)
    elseif k == 11 then
      local c = rng.int(4)
      if c == 1 then return nil elseif c == 2 then return true elseif c == 3 then return false end
      return fz.long_string
    elseif k == 12 then
      if depth > 2 then return {} end
      local t = {}
      for i = 1, rng.int(6) - 1 do t[i] = fz.value(depth + 1) end
      local key = fz.value(depth + 1)
      if rng.chance(3) and key ~= nil and key == key then t[key] = fz.value(depth + 1) end
      if rng.chance(4) then t.self = t end
      return t
    elseif k == 13 then
      -- A table whose metamethods raise or call back into the host.
      local handler = rng.pick({raising, raising_object, calling, function() return 5 end})
      local mt = {}
      for _, m in ipairs({"__index", "__newindex", "__tostring", "__len", "__concat", "__eq",
                          "__lt", "__le", "__call", "__unm", "__add"}) do
        if rng.chance(2) then mt[m] = handler end
      end
      if rng.chance(4) then mt.__metatable = fz.value(depth + 1) end
      return setmetatable({fz.value(depth + 1)}, mt)
    elseif k == 14 then
      return rng.pick({raising, calling, function() end, function() return fz.value(2) end,
                       function() coroutine.yield(1) end, string.rep, print, raising_object})
    elseif k == 15 then
      local c = rng.int(4)
      if c == 1 then return coroutine.create(calling) end
      if c == 2 then
        local co = coroutine.create(function() end)
        coroutine.resume(co)
        return co  -- dead
      end
      if c == 3 then return coroutine.create(function() coroutine.yield() end) end
      return coroutine.running() or coroutine.create(raising)
    elseif k == 16 then
      -- A finaliser that calls back into the host, unprotected: its errors leave whatever
      -- allocation ran it.
      local p = newproxy(true)
      local mt = getmetatable(p)
      local gc = rng.chance(8) and raising or calling
      if not options.raising_finalisers then
        -- This LuaJIT crashes by itself when a finaliser's error leaves a collector step that a
        -- compiled trace's exit ran (luajit alone does the same); with the compiler on, the
        -- finalisers keep their errors.
        local f = gc
        gc = function(...) pcall(f, ...) end
      end
      mt.__gc = gc
      if rng.chance(2) then mt.__tostring = calling end
      return p
    elseif k == 17 then
      local kinds = keys(fz.handles)
      table.sort(kinds)
      if #kinds == 0 then return newproxy() end
      local list = fz.handles[rng.pick(kinds)]
      return list[rng.int(#list)]
    elseif k == 18 then
      local ok, e = pcall(error, fz.error_object)
      return fz.error_object or e
    elseif k == 19 then
      return rng.pick({io.stdout, newproxy(false), jit and jit.version or "", 2 ^ 1023 * 1.999})
    end
    local ok, ffi = pcall(require, "ffi")
    if ok and rng.chance(2) then return ffi.new("int[1]") end
    return rng.pick(numbers)
  end

  -- An argument list: mostly short, now and then long enough to test the stack.
  function fz.args(fixed)
    local args, n = {}, rng.int(7) - 1
    if rng.chance(40) then n = 20 + rng.int(40) end
    if rng.chance(400) then n = 250 + rng.int(300) end
    for i = 1, n do args[i] = fz.value() end
    if fixed then
      for _, i in ipairs(keys(fixed)) do
        args[i] = fixed[i]
        if i > n then n = i end
      end
    end
    return args, n
  end

  function fz.keep(kind, handle)
    local list = fz.handles[kind] or {}
    fz.handles[kind] = list
    if #list >= 8 then table.remove(list, 1) end
    list[#list + 1] = handle
  end

  -- The methods of a handle, from its metatable's method table, in name order.
  local function methods(handle)
    local mt = debug.getmetatable(handle)
    local index = mt and rawget(mt, "__index")
    local names = {}
    if type(index) == "table" then
      for _, name in ipairs(keys(index)) do
        if type(index[name]) == "function" then names[#names + 1] = name end
      end
    end
    table.sort(names)
    return names, index
  end

  local function module_functions(t)
    local names = {}
    for _, name in ipairs(keys(t)) do
      if type(t[name]) == "function" then names[#names + 1] = name end
    end
    table.sort(names)
    return names
  end

  local utf8 = require "lua-utf8"
  local socket = require "socket"
  local curl = require "lcurl.safe"
  local lzip = require "lzip"

  local zip_path = fz.work .. "/fuzz.zip"
  do
    local f = io.open(zip_path, "wb")
    if f then
      f:write(core.stored_zip({{"a.txt", "alpha"}, {"dir/b.bin", string.rep("\0\1", 500)},
                               {"", ""}}))
      f:close()
    end
  end
  local data_path = fz.work .. "/data.txt"
  do
    local f = io.open(data_path, "wb")
    if f then
      f:write(string.rep("data line\n", 200))
      f:close()
    end
  end

  -- Paths only ever inside the work folder (relative names, or the fixtures).
  local paths = {"fz", "fz/a", "fz/b/c", "\255", "a\0b", "", "fz/" .. string.rep("n", 300),
                 "missing/deep", "fz/*", "*", "**", "fz/**", 5, "fuzz.zip", "data.txt",
                 zip_path, data_path, fz.work .. "/fz", "fz\\x", "fz/./a"}
  function fz.path() return rng.pick(paths) end

  -- URLs that stay on this machine: files of the work folder, a closed port on 127.0.0.1.
  local urls = {"file://" .. data_path, "file://" .. zip_path, "file://" .. fz.work .. "/none",
                "http://127.0.0.1:1/", "file://" .. fz.work .. "/"}

  -- The argument overrides of module functions and methods whose effects reach beyond the
  -- work folder or could wait for ever; every other argument stays hostile.
  local function module_fixed(module, name)
    if module == "lzip" and name == "open" then return {[1] = fz.path()} end
    return nil
  end
  local function method_fixed(kind, name)
    if kind == "server" then
      if name == "accept" then return {} end
      if name == "bind" then return {[2] = rng.pick({"127.0.0.1", "0.0.0.0", "a\0b", 5}),
                                     [3] = rng.pick({0, 0, -1, 65536, 1 / 0})} end
    end
    if kind == "easy" and name == "perform" then return {} end
    return nil
  end

  local function grab(kind, ok, handle)
    if ok and type(handle) == "userdata" then fz.keep(kind, handle) end
  end

  -- Makes one of the handles the modules hand out, with sound arguments.
  function fz.make_handle()
    local c = rng.int(5)
    if c == 1 then
      grab("zip", pcall(lzip.open, zip_path))
      local zips = fz.handles.zip
      if zips and #zips > 0 then
        local z = zips[rng.int(#zips)]
        grab("zipfile", pcall(z.OpenFile, z, rng.int(3) - 1))
      end
    elseif c == 2 then
      local ok, s = pcall(socket.tcp4)
      if ok and s then
        pcall(s.settimeout, s, 0.001)
        pcall(s.bind, s, "127.0.0.1", 0)
        if rng.chance(2) then pcall(s.listen, s, rng.int(4)) end
        fz.keep("server", s)
      end
    elseif c == 3 then
      local ok, e = pcall(curl.easy)
      if ok and e then
        pcall(e.setopt_url, e, rng.pick(urls))
        pcall(e.setopt_writefunction, e, function(chunk)
          reenter()
          if rng.chance(20) then error("write callback raises") end
          return rng.chance(30) and 0 or nil
        end)
        if rng.chance(2) then pcall(e.setopt_headerfunction, e, calling) end
        fz.keep("easy", e)
      end
    elseif c == 4 then
      local ok, e = pcall(curl.easy)
      -- Handles for hostile options; never performed.
      if ok and e then fz.keep("easy_hostile", e) end
    else
      fz.error_object = select(2, pcall(lzip.open, "missing.zip")) or fz.error_object
    end
  end

  -- One call of a module function with hostile arguments.
  local modules = {{"lua-utf8", utf8}, {"socket", socket}, {"lcurl.safe", curl}, {"lzip", lzip}}
  function fz.module_call()
    local m = rng.pick(modules)
    local names = module_functions(m[2])
    if #names == 0 then return end
    local name = rng.pick(names)
    local args, n = fz.args(module_fixed(m[1], name))
    if m[1] == "lua-utf8" and (name == "gsub" or name == "gmatch") and rng.chance(2) then
      args[1], args[2], args[3] = rng.pick(strings), rng.pick({"%a", ".", "(%w+)", "()", "%z"}),
                                  calling
      n = math.max(n, 3)
    end
    fz.call(m[1] .. "." .. name, m[2][name], args, n)
  end

  -- One call of a method of a live handle, with hostile arguments (self itself now and then).
  function fz.method_call()
    if rng.chance(6) or not next(fz.handles) then fz.make_handle() end
    local kinds = keys(fz.handles)
    if #kinds == 0 then return end
    table.sort(kinds)
    local kind = rng.pick(kinds)
    local list = fz.handles[kind]
    local handle = list[rng.int(#list)]
    local names, index = methods(handle)
    if #names == 0 then return end
    local name = rng.pick(names)
    local fixed = method_fixed(kind, name) or {}
    local args, n = fz.args(fixed)
    if not rng.chance(10) then args[1] = handle end
    if n < 1 then n = 1 end
    if kind == "easy" and name == "perform" then
      -- A transfer only from the sound URLs, with only its callbacks hostile.
      pcall(handle.setopt_url, handle, rng.pick(urls))
    end
    if kind == "easy" and name:sub(1, 6) == "setopt" then return end  -- keep performers sound
    if kind == "easy_hostile" and name == "perform" then return end
    if kind == "server" and (name == "accept" or name == "settimeout") then
      fz.call(kind .. ":settimeout", handle.settimeout, {handle, 0.001}, 2)
      if name == "settimeout" then return end
    end
    fz.call(kind .. ":" .. name, index[name], args, n)
  end

  return fz
end

-- As a sub-script's text, with a seed, the work folder and the log: fuzz the modules of the
-- sub-script's own state, calling the functions it was given back now and then.
local sub_seed, sub_work, sub_log = ...
if type(sub_seed) == "number" and type(sub_work) == "string" then
  local given = {}
  for _, name in ipairs({"GetTime", "ConPrintf", "StripEscapes", "OnSubCallback", "SetWindowTitle"}) do
    if type(_G[name]) == "function" then given[#given + 1] = _G[name] end
  end
  local fz
  fz = core.new({seed = sub_seed, log_path = sub_log, work = sub_work, tag = "sub#" .. sub_seed,
                 reenter = function()
                   if #given > 0 then
                     local args, n = fz.args()
                     fz.call("given", fz.rng.pick(given), args, n)
                   end
                 end})
  for _ = 1, 150 do
    local c = fz.rng.int(3)
    if c == 1 then fz.module_call() elseif c == 2 then fz.method_call() else fz.reenter() end
  end
  return fz.calls
end

return core

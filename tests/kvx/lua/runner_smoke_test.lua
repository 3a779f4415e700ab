-- The runner's own state: standard libraries, arg[0], package.path from the file's folder.
assert(type(arg) == "table" and arg[0]:match("runner_smoke_test%.lua$"))
assert(package.path:find("/?.lua", 1, true) and package.path:find("/?/init.lua", 1, true))
assert(jit and ffi == nil and require("ffi") and debug.traceback)
assert(LoadModule == nil and Inflate == nil, "no host API in a module state")
local helper = require("runner_helper")
assert(helper.answer == 42)

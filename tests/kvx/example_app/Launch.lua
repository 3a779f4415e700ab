-- The example application: its main object comes from a module, and it reports what it is told
-- on standard output.
Main = LoadModule("lua/example", "example")
SetMainObject(Main)

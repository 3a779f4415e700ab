// How many sub-script threads still run, and the end of the program while some do. Apart from
// the rest of the sub-scripts so that the program's entry can include it without Lua.
#pragma once
#include <cstddef>

namespace ostrafel::kvx {

// Sub-script threads that have not ended yet, in the whole process.
std::size_t live_sub_script_threads();

// The end of the program: with sub-script threads still running, flushes the logs and standard
// output and ends the process at once (no static destructors under live threads); else returns.
void end_process_if_sub_scripts_run(int status);

}  // namespace ostrafel::kvx

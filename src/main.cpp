// The program's entry: the process's set-up, the command line, then the application.
#include <cstdio>

#include "app/startup.hpp"
#include "args/args.hpp"
#include "kvx/sub_script_threads.hpp"
#include "platform/platform.hpp"
#include "util/log.hpp"

int main(int argc, char** argv) {
  ostrafel::platform::set_up_process();
  auto args = ostrafel::args::parse(argc, argv);
  auto status = ostrafel::app::run(args);
  ostrafel::log::flush();
  if (!status) std::fprintf(stderr, "Error: %s\n", status.error().display_chain().c_str());
  int code = status ? *status : 1;
  // Sub-scripts are not waited for: with one still running, the process ends here.
  ostrafel::kvx::end_process_if_sub_scripts_run(code);
  return code;
}

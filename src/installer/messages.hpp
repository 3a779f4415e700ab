// What the installer thread tells its screen, over one unbounded channel.
#pragma once
#include <string>
#include <variant>

#include "util/channel.hpp"
#include "util/error.hpp"

namespace ostrafel::installer {

struct InstallerMessage {
  struct Progress {
    std::string text;
  };
  struct Done {};
  struct Failed {
    Error error;
  };
  std::variant<Progress, Done, Failed> kind;
};

using ProgressSender = Sender<InstallerMessage>;
using ProgressReceiver = Receiver<InstallerMessage>;

}  // namespace ostrafel::installer

// GLFW opens an X input method at start only to deliver text through its character callback,
// which this program does not use: text comes from the key events through xkbcommon
// (keyboard.cpp), compose sequences included. Without an input-method server that method is
// Xlib's own, which first parses the locale's whole compose file (some 5% of the program's
// start); with a server, every key would pass through it. A definition in the program comes before
// libX11's for GLFW's call, so GLFW starts as it does where no input method can be opened and
// reports each key as it comes.
#include <X11/Xlib.h>
#include <X11/Xresource.h>

extern "C" XIM XOpenIM(Display*, XrmDatabase, char*, char*) { return nullptr; }

// Every event the window library takes from the X queue, shown to the program first. The library
// drops what it does not handle (the destruction of its window, keyboard-map notifications), and
// it takes events in the same call that handles them, so no look at the queue from outside could
// see each of them in its turn.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

union _XEvent;

namespace ostrafel::app {

// Called on the main thread inside the library's event handling, just before it handles the
// event; none while nullptr.
using XEventObserver = void (*)(const ::_XEvent& event);
void set_x_event_observer(XEventObserver observer);

// Whether X modifiers (XMODIFIERS) name an input-method server: "@im=<name>", not none.
bool input_method_named(const char* modifiers);

// With an input method open (x11_input_method.cpp), which keeps the presses it holds: the text of
// each key press the window library reports, from the program's own translation, stays in `text`
// when it goes out with the press and is held (`text` emptied) while the method has the press.
void input_method_press(std::uint32_t keycode, std::string& text);
// The texts the method handed out since the last call, in order: what it committed, the held
// text of each press it handed back, and, once it ended, that of each press it still held.
std::vector<std::string> take_input_method_texts();

}  // namespace ostrafel::app

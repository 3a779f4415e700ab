// Every event the window library takes from the X queue, shown to the program first. The library
// drops what it does not handle (the destruction of its window, keyboard-map notifications), and
// it takes events in the same call that handles them, so no look at the queue from outside could
// see each of them in its turn.
#pragma once
#include <cstdint>
#include <string_view>

union _XEvent;

namespace ostrafel::app {

// Called on the main thread inside the library's event handling, just before it handles the
// event; none while nullptr.
using XEventObserver = void (*)(const ::_XEvent& event);
void set_x_event_observer(XEventObserver observer);

// Whether X modifiers (XMODIFIERS) name an input-method server: "@im=<name>", not none.
bool input_method_named(const char* modifiers);

// With an input method open (x11_input_method.cpp): each key press it was shown, whether it took
// it, and the text the window library looked up for each press it left alone, empty for a key
// without (keycode 0: text the method committed); and each release, whether it took it, answered
// with whether the window library is to pass it by.
struct InputMethodObserver {
  void (*filtered)(std::uint32_t keycode, std::uint64_t time, bool taken) = nullptr;
  bool (*released)(std::uint32_t keycode, std::uint64_t time, bool taken) = nullptr;
  void (*looked_up)(std::uint32_t keycode, std::uint64_t time, std::string_view text) = nullptr;
};
void set_input_method_observer(const InputMethodObserver& observer);

}  // namespace ostrafel::app

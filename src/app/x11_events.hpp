// Every event the window library takes from the X queue, shown to the program first. The library
// drops what it does not handle (the destruction of its window, keyboard-map notifications), and
// it takes events in the same call that handles them, so no look at the queue from outside could
// see each of them in its turn.
#pragma once

union _XEvent;

namespace ostrafel::app {

// Called on the main thread inside the library's event handling, just before it handles the
// event; none while nullptr.
using XEventObserver = void (*)(const ::_XEvent& event);
void set_x_event_observer(XEventObserver observer);

}  // namespace ostrafel::app

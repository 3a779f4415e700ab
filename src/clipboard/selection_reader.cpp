#include "clipboard/selection_reader.hpp"

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "util/log.hpp"

namespace ostrafel::clipboard {

namespace {

using Clock = std::chrono::steady_clock;

// A property read asks for this much at a time (in 4-byte units), so a reply never holds more
// than the property still has.
constexpr std::uint32_t kChunkUnits = 1u << 20;

struct Freed {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Freed>;

xcb_atom_t intern(xcb_connection_t* c, xcb_intern_atom_cookie_t cookie) {
  Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, cookie, nullptr));
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

xcb_intern_atom_cookie_t ask_atom(xcb_connection_t* c, std::string_view name) {
  return xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data());
}

// Latin-1 (the X STRING type) to UTF-8.
std::string latin1_to_utf8(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (char ch : latin1) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

}  // namespace

struct SelectionReader::Connection {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  xcb_atom_t clipboard = 0, utf8_string = 0, incr = 0, property = 0;
  ReadLimits limits;

  ~Connection() {
    if (c) xcb_disconnect(c);
  }
};

std::unique_ptr<SelectionReader> SelectionReader::connect(const char* display_name,
                                                          ReadLimits limits) {
  auto conn = std::make_unique<Connection>();
  conn->limits = limits;
  int screen_number = 0;
  conn->c = xcb_connect(display_name, &screen_number);
  if (xcb_connection_has_error(conn->c)) {
    log::debug(log::target::clipboard, "cannot open a connection to read the clipboard");
    return nullptr;
  }
  xcb_connection_t* c = conn->c;
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem <= 0) return nullptr;
  conn->root = screens.data->root;
  auto clipboard = ask_atom(c, "CLIPBOARD");
  auto utf8 = ask_atom(c, "UTF8_STRING");
  auto incr = ask_atom(c, "INCR");
  auto property = ask_atom(c, "OSTRAFEL_SELECTION");
  conn->clipboard = intern(c, clipboard);
  conn->utf8_string = intern(c, utf8);
  conn->incr = intern(c, incr);
  conn->property = intern(c, property);
  if (!conn->clipboard || !conn->utf8_string || !conn->incr || !conn->property) return nullptr;
  return std::unique_ptr<SelectionReader>(new SelectionReader(std::move(conn)));
}

SelectionReader::SelectionReader(std::unique_ptr<Connection> connection)
    : c_(std::move(connection)) {}
SelectionReader::~SelectionReader() = default;

bool SelectionReader::usable() const { return !xcb_connection_has_error(c_->c); }

std::optional<std::uint32_t> SelectionReader::owner() {
  Reply<xcb_get_selection_owner_reply_t> r(
      xcb_get_selection_owner_reply(c_->c, xcb_get_selection_owner(c_->c, c_->clipboard), nullptr));
  if (!r) return std::nullopt;
  return r->owner;
}

namespace {

struct Property {
  xcb_atom_t type = XCB_ATOM_NONE;
  std::uint8_t format = 0;
};

// Reads the whole property and deletes it (the server deletes with the read that reaches its
// end), appending to `into`; none on a failed request or when `into` would pass `max_bytes`.
std::optional<Property> take_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t atom,
                                      std::string& into, std::size_t max_bytes) {
  Property p;
  std::uint32_t offset = 0;
  for (;;) {
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        c, xcb_get_property(c, 1, window, atom, XCB_GET_PROPERTY_TYPE_ANY, offset, kChunkUnits),
        nullptr));
    if (!r) return std::nullopt;
    p.type = r->type;
    p.format = r->format;
    auto length = static_cast<std::size_t>(xcb_get_property_value_length(r.get()));
    if (length > max_bytes - into.size()) return std::nullopt;
    into.append(static_cast<const char*>(xcb_get_property_value(r.get())), length);
    if (r->bytes_after == 0 || length == 0) return p;
    offset += static_cast<std::uint32_t>(length / 4);
  }
}

}  // namespace

std::optional<std::string> SelectionReader::read(std::uint32_t owner) {
  xcb_connection_t* c = c_->c;
  // What is left from an earlier read that gave up belongs to a window that is gone.
  while (xcb_generic_event_t* e = xcb_poll_for_event(c)) std::free(e);

  // A window of its own for each read: a late answer to a read that gave up cannot reach the next.
  xcb_window_t requestor = xcb_generate_id(c);
  const std::uint32_t property_changes = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, requestor, c_->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                    &property_changes);
  // The owner's end shows as its window's destruction, or as an error on this request when it is
  // gone already.
  const std::uint32_t structure = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  auto watch = xcb_change_window_attributes(c, owner, XCB_CW_EVENT_MASK, &structure);

  enum class Outcome { Pending, Refused, Done, Failed };
  std::optional<std::string> result;
  const xcb_atom_t targets[] = {c_->utf8_string, XCB_ATOM_STRING};
  for (xcb_atom_t target : targets) {
    xcb_convert_selection(c, requestor, c_->clipboard, target, c_->property, XCB_CURRENT_TIME);
    xcb_flush(c);
    Outcome outcome = Outcome::Pending;
    bool incremental = false;
    // The text's type and format: of the answer itself, or of the pieces of an incremental one.
    Property got;
    std::string bytes;
    auto deadline = Clock::now() + c_->limits.patience;
    const char* why = nullptr;

    auto take = [&]() -> std::optional<Property> {
      auto p = take_property(c, requestor, c_->property, bytes, c_->limits.max_bytes);
      if (!p) {
        why = "the text is too long or its property cannot be read";
        outcome = Outcome::Failed;
      }
      return p;
    };

    while (outcome == Outcome::Pending) {
      xcb_generic_event_t* e = xcb_poll_for_event(c);
      if (!e) {
        if (xcb_connection_has_error(c)) {
          why = "the connection to the X server failed";
          outcome = Outcome::Failed;
          break;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
          why = incremental ? "the owner stopped sending" : "the owner did not answer";
          outcome = Outcome::Failed;
          break;
        }
        pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
        poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
        continue;
      }
      Reply<xcb_generic_event_t> event(e);
      switch (e->response_type & 0x7F) {
        case 0: {
          auto* error = reinterpret_cast<xcb_generic_error_t*>(e);
          if (error->error_code == XCB_WINDOW &&
              error->sequence == static_cast<std::uint16_t>(watch.sequence)) {
            why = "the owner is gone";
            outcome = Outcome::Failed;
          }
          break;
        }
        case XCB_DESTROY_NOTIFY:
          if (reinterpret_cast<xcb_destroy_notify_event_t*>(e)->window == owner) {
            why = "the owner is gone";
            outcome = Outcome::Failed;
          }
          break;
        case XCB_SELECTION_NOTIFY: {
          auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
          if (n->requestor != requestor || n->selection != c_->clipboard || incremental) break;
          if (n->property == XCB_ATOM_NONE) {
            outcome = Outcome::Refused;
            break;
          }
          auto p = take();
          if (!p) break;
          got = *p;
          if (got.type == c_->incr) {
            // Deleting the INCR property (done by the read) asks for the first piece.
            bytes.clear();
            incremental = true;
            deadline = Clock::now() + c_->limits.patience;
          } else {
            outcome = Outcome::Done;
          }
          break;
        }
        case XCB_PROPERTY_NOTIFY: {
          auto* n = reinterpret_cast<xcb_property_notify_event_t*>(e);
          if (!incremental || n->window != requestor || n->atom != c_->property ||
              n->state != XCB_PROPERTY_NEW_VALUE) {
            break;
          }
          std::size_t before = bytes.size();
          auto p = take();
          if (!p) break;
          // An empty piece ends the transfer.
          if (bytes.size() == before) {
            outcome = Outcome::Done;
          } else {
            got = *p;
            deadline = Clock::now() + c_->limits.patience;
          }
          break;
        }
        default: break;
      }
    }

    if (outcome == Outcome::Refused) continue;
    if (outcome == Outcome::Failed) {
      log::debug(log::target::clipboard, "cannot read the clipboard: {}", why);
      break;
    }
    // Only text counts; an owner may answer with another type than was asked.
    if (got.format == 8 && (got.type == c_->utf8_string || got.type == XCB_ATOM_STRING)) {
      // The text ends at its first NUL, as a C string of the window system's would.
      if (auto nul = bytes.find('\0'); nul != std::string::npos) bytes.resize(nul);
      result = got.type == XCB_ATOM_STRING ? latin1_to_utf8(bytes) : std::move(bytes);
      break;
    }
  }

  const std::uint32_t nothing = 0;
  xcb_change_window_attributes(c, owner, XCB_CW_EVENT_MASK, &nothing);
  xcb_destroy_window(c, requestor);
  xcb_flush(c);
  return result;
}

}  // namespace ostrafel::clipboard

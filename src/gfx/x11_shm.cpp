#include "gfx/x11_shm.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/present.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace ostrafel::gfx {

namespace {
template <class T>
struct Freed {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Freed<T>>;

// The reply to a request, its error (if any) taken and dropped here rather than left to the
// connection, whose events Xlib reads.
template <class T, class Cookie>
Reply<T> answer(T* (*reply)(xcb_connection_t*, Cookie, xcb_generic_error_t**), xcb_connection_t* c,
                Cookie cookie) {
  xcb_generic_error_t* error = nullptr;
  Reply<T> out(reply(c, cookie, &error));
  std::free(error);
  return out;
}

// True when the request went through; its error, if any, is consumed.
bool succeeded(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  Reply<xcb_generic_error_t> error(xcb_request_check(c, cookie));
  return !error;
}

// The window's visual is TrueColor with red, green and blue in the low three bytes of a 32-bit
// little-endian pixel, the layout of a B8G8R8A8 image.
bool takes_bgrx(xcb_connection_t* c, xcb_visualid_t visual, std::uint8_t depth) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || depth != 24) return false;
  bool bpp32 = false;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == depth) bpp32 = f.data->bits_per_pixel == 32;
  if (!bpp32) return false;
  for (auto s = xcb_setup_roots_iterator(setup); s.rem; xcb_screen_next(&s))
    for (auto d = xcb_screen_allowed_depths_iterator(s.data); d.rem; xcb_depth_next(&d))
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
        if (v.data->visual_id == visual)
          return d.data->depth == depth && v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR &&
                 v.data->red_mask == 0xff0000 && v.data->green_mask == 0xff00 &&
                 v.data->blue_mask == 0xff;
  return false;
}

constexpr std::chrono::nanoseconds kSixtyHertz{16'666'667};

// The refresh interval of the output that shows most of the window, from its mode's timings;
// none when RandR (1.3, for the current resources without probing the outputs) or a usable mode
// is missing.
std::optional<std::chrono::nanoseconds> output_interval(xcb_connection_t* c, std::uint32_t window) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (!ext || !ext->present) return std::nullopt;
  auto version = answer(xcb_randr_query_version_reply, c, xcb_randr_query_version(c, 1, 3));
  if (!version || (version->major_version == 1 && version->minor_version < 3)) return std::nullopt;
  auto geometry = answer(xcb_get_geometry_reply, c, xcb_get_geometry(c, window));
  if (!geometry) return std::nullopt;
  auto at = answer(xcb_translate_coordinates_reply, c,
                   xcb_translate_coordinates(c, window, geometry->root, 0, 0));
  auto resources = answer(xcb_randr_get_screen_resources_current_reply, c,
                          xcb_randr_get_screen_resources_current(c, geometry->root));
  if (!at || !resources) return std::nullopt;
  const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
  const int crtc_count = xcb_randr_get_screen_resources_current_crtcs_length(resources.get());
  std::vector<xcb_randr_get_crtc_info_cookie_t> asked;
  for (int i = 0; i < crtc_count; ++i)
    asked.push_back(xcb_randr_get_crtc_info(c, crtcs[i], resources->config_timestamp));
  const std::int64_t x0 = at->dst_x, y0 = at->dst_y;
  const std::int64_t x1 = x0 + geometry->width, y1 = y0 + geometry->height;
  xcb_randr_mode_t mode = 0;
  std::int64_t most = 0;
  for (const auto& cookie : asked) {
    auto crtc = answer(xcb_randr_get_crtc_info_reply, c, cookie);
    if (!crtc || crtc->mode == 0) continue;
    const std::int64_t w =
        std::min<std::int64_t>(x1, crtc->x + crtc->width) - std::max<std::int64_t>(x0, crtc->x);
    const std::int64_t h =
        std::min<std::int64_t>(y1, crtc->y + crtc->height) - std::max<std::int64_t>(y0, crtc->y);
    if (w > 0 && h > 0 && w * h > most) {
      most = w * h;
      mode = crtc->mode;
    }
  }
  const xcb_randr_mode_info_t* modes =
      xcb_randr_get_screen_resources_current_modes(resources.get());
  const int mode_count = xcb_randr_get_screen_resources_current_modes_length(resources.get());
  for (int i = 0; mode && i < mode_count; ++i) {
    const xcb_randr_mode_info_t& m = modes[i];
    if (m.id != mode || m.htotal == 0 || m.vtotal == 0) continue;
    double hertz = static_cast<double>(m.dot_clock) / (static_cast<double>(m.htotal) * m.vtotal);
    if (m.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) hertz *= 2;
    if (m.mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) hertz /= 2;
    // A mode without a dot clock (a virtual server's) tells no rate.
    if (!(hertz >= 1 && hertz <= 1000)) return std::nullopt;
    return std::chrono::nanoseconds(std::llround(1e9 / hertz));
  }
  return std::nullopt;
}
}  // namespace

X11SharedImages::X11SharedImages(xcb_connection_t* connection, std::uint32_t window,
                                 std::uint8_t depth)
    : connection_(connection), window_(window), depth_(depth) {}

std::unique_ptr<X11SharedImages> X11SharedImages::probe(xcb_connection_t* c, std::uint32_t window) {
  if (!c || xcb_connection_has_error(c)) return nullptr;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shm_id);
  if (!ext || !ext->present) return nullptr;
  // Asked together, answered in one round trip.
  const auto version_asked = xcb_shm_query_version(c);
  const auto geometry_asked = xcb_get_geometry(c, window);
  const auto attributes_asked = xcb_get_window_attributes(c, window);
  auto version = answer(xcb_shm_query_version_reply, c, version_asked);
  auto geometry = answer(xcb_get_geometry_reply, c, geometry_asked);
  auto attributes = answer(xcb_get_window_attributes_reply, c, attributes_asked);
  if (!version || !geometry || !attributes) return nullptr;
  if (!takes_bgrx(c, attributes->visual, geometry->depth)) return nullptr;

  std::unique_ptr<X11SharedImages> shared(new X11SharedImages(c, window, geometry->depth));
  shared->gc_ = xcb_generate_id(c);
  const std::uint32_t no_exposures = 0;
  if (!succeeded(c, xcb_create_gc_checked(c, shared->gc_, window, XCB_GC_GRAPHICS_EXPOSURES,
                                          &no_exposures))) {
    shared->gc_ = 0;
    return nullptr;
  }
  // The segment is attached read-only and the server only ever reads it: a server whose number
  // for the segment names some other memory (on another machine, or in another IPC namespace,
  // where numbers start again) could otherwise write into another process's segment. The sharing
  // is proved by a pattern of ours that the server reads from the segment into a pixmap, and that
  // comes back over the wire.
  constexpr std::uint16_t kPixels = 8;
  if (!shared->reset(kPixels, 1, 1, 1)) return nullptr;
  std::uint8_t* pattern = shared->images_[0].bytes;
  for (std::size_t i = 0; i < kPixels * 4; ++i)
    pattern[i] = static_cast<std::uint8_t>(0x5a ^ (i * 0x3d) ^ (i >> 2));
  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  bool shares =
      succeeded(c, xcb_create_pixmap_checked(c, geometry->depth, pixmap, window, kPixels, 1));
  if (shares) {
    const auto put = xcb_shm_put_image_checked(c, pixmap, shared->gc_, kPixels, 1, 0, 0, kPixels, 1,
                                               0, 0, geometry->depth, XCB_IMAGE_FORMAT_Z_PIXMAP, 0,
                                               shared->images_[0].seg, 0);
    auto got = answer(xcb_get_image_reply, c,
                      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, 0, 0, kPixels, 1, ~0u));
    shares = succeeded(c, put) && got && xcb_get_image_data_length(got.get()) >= kPixels * 4;
    // The fourth byte of each pixel is padding, which the server need not keep.
    for (std::size_t i = 0; shares && i < kPixels; ++i)
      shares = std::memcmp(xcb_get_image_data(got.get()) + i * 4, pattern + i * 4, 3) == 0;
    xcb_free_pixmap(c, pixmap);
  }
  if (!shares) return nullptr;
  return shared;
}

X11SharedImages::~X11SharedImages() {
  settle_all();
  for (Image& image : images_) release(image);
  if (gc_) xcb_free_gc(connection_, gc_);
  xcb_flush(connection_);
}

void X11SharedImages::release(Image& image) {
  // Detaching a segment the server never attached would only earn an error.
  if (image.seg)
    xcb_discard_reply(connection_, xcb_shm_detach_checked(connection_, image.seg).sequence);
  if (image.bytes) shmdt(image.bytes);
  if (image.shmid >= 0) shmctl(image.shmid, IPC_RMID, nullptr);
  image = Image{};
}

Result<void> X11SharedImages::reset(std::uint32_t width, std::uint32_t height, std::size_t count,
                                    std::size_t align) {
  for (Image& image : images_) release(image);
  images_.clear();
  if (width == 0 || height == 0 || width > 0xffff || height > 0xffff || !std::has_single_bit(align))
    return fail(fmt::format("No shared images of {} x {}", width, height));
  width_ = width;
  height_ = height;
  const std::size_t page = std::max<std::size_t>(align, 4096);
  const std::size_t bytes = (std::size_t{width} * height * 4 + page - 1) & ~(page - 1);
  for (std::size_t i = 0; i < count; ++i) {
    Image& image = images_.emplace_back();
    image.size = bytes;
    image.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (image.shmid < 0)
      return fail(
          fmt::format("No shared memory segment of {} bytes: {}", bytes, std::strerror(errno)));
    void* at = shmat(image.shmid, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
      const int e = errno;
      release(image);
      return fail(fmt::format("Mapping a shared memory segment failed: {}", std::strerror(e)));
    }
    image.bytes = static_cast<std::uint8_t*>(at);
    const std::uint32_t seg = xcb_generate_id(connection_);
    // Read-only for the server, which only ever reads frames from it (see probe).
    const bool attached =
        succeeded(connection_, xcb_shm_attach_checked(connection_, seg, image.shmid, 1));
    if (attached) image.seg = seg;
    // Once both sides have it attached, the segment goes when both let go, even after a crash.
    shmctl(image.shmid, IPC_RMID, nullptr);
    image.shmid = -1;
    if (!attached) return fail("The X server refused to attach a shared memory segment");
  }
  return {};
}

std::span<std::uint8_t> X11SharedImages::segment(std::size_t i) const {
  return {images_[i].bytes, images_[i].size};
}

void X11SharedImages::put(std::size_t i) {
  Image& image = images_[i];
  image.pending = xcb_shm_put_image_checked(
                      connection_, window_, gc_, static_cast<std::uint16_t>(width_),
                      static_cast<std::uint16_t>(height_), 0, 0, static_cast<std::uint16_t>(width_),
                      static_cast<std::uint16_t>(height_), 0, 0, depth_, XCB_IMAGE_FORMAT_Z_PIXMAP,
                      0, image.seg, 0)
                      .sequence;
  xcb_flush(connection_);
}

X11SharedImages::Outcome X11SharedImages::settle(std::size_t i) {
  Image& image = images_[i];
  if (!image.pending) return Outcome::done;
  xcb_void_cookie_t cookie{*image.pending};
  image.pending.reset();
  Reply<xcb_generic_error_t> error(xcb_request_check(connection_, cookie));
  if (!error) return xcb_connection_has_error(connection_) ? Outcome::failed : Outcome::done;
  return error->error_code == XCB_WINDOW || error->error_code == XCB_DRAWABLE ? Outcome::window_gone
                                                                              : Outcome::failed;
}

void X11SharedImages::settle_all() {
  for (std::size_t i = 0; i < images_.size(); ++i) settle(i);
}

std::unique_ptr<X11Blanks> X11Blanks::open(xcb_connection_t* c, std::uint32_t window) {
  std::unique_ptr<X11Blanks> blanks(new X11Blanks());
  blanks->window_ = window;
  // The window's own connection is read by the window library, whose reads would take a report
  // off the socket before a poll of it could see one; the reports come on a connection of their
  // own to the same server, whose event queue holds nothing else.
  xcb_connection_t* own = xcb_connect(nullptr, nullptr);
  if (own && !xcb_connection_has_error(own)) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(own, &xcb_present_id);
    auto version = ext && ext->present ? answer(xcb_present_query_version_reply, own,
                                                xcb_present_query_version(own, 1, 0))
                                       : nullptr;
    const std::uint32_t eid = xcb_generate_id(own);
    if (version && succeeded(own, xcb_present_select_input_checked(
                                      own, eid, window, XCB_PRESENT_EVENT_MASK_COMPLETE_NOTIFY))) {
      blanks->own_ = std::exchange(own, nullptr);
      blanks->present_opcode_ = ext->major_opcode;
      blanks->eid_ = eid;
      blanks->resource_base_ = xcb_get_setup(blanks->own_)->resource_id_base;
    }
  }
  if (own) xcb_disconnect(own);
  blanks->interval_ = output_interval(c, window).value_or(kSixtyHertz);
  return blanks;
}

// The server drops the event selection with the connection.
X11Blanks::~X11Blanks() {
  if (own_) xcb_disconnect(own_);
}

bool X11Blanks::reported() const { return own_ && !xcb_connection_has_error(own_); }

void X11Blanks::ask() {
  if (!reported()) return;
  // The next blank: the first count of the window's display at or after the current one plus one
  // whose remainder by 1 is 0.
  xcb_present_notify_msc(own_, window_, ++asked_, 0, 1, 0);
  xcb_flush(own_);
  seen_ = false;
}

bool X11Blanks::seen() {
  if (!reported()) return false;
  // Besides the reports the queue holds only errors, of a window already gone.
  while (xcb_generic_event_t* event = xcb_poll_for_event(own_)) {
    const auto* notify = reinterpret_cast<const xcb_present_complete_notify_event_t*>(event);
    if ((event->response_type & 0x7f) == XCB_GE_GENERIC && notify->extension == present_opcode_ &&
        notify->event_type == XCB_PRESENT_COMPLETE_NOTIFY && notify->event == eid_ &&
        notify->kind == XCB_PRESENT_COMPLETE_KIND_NOTIFY_MSC && notify->serial == asked_)
      seen_ = true;
    std::free(event);
  }
  return seen_ && reported();
}

int X11Blanks::descriptor() const { return reported() ? xcb_get_file_descriptor(own_) : -1; }

}  // namespace ostrafel::gfx

// A small X input-method server in a process of its own, for tests that kill it or stop it
// (SIGSTOP) under a program that uses it. It speaks as much of the XIM protocol over the X
// transport (client messages on the same display) as libX11's client needs: the server and its
// locales and transport, the connection, opening the method, one input style (no preedit, no
// status), input contexts, and key presses forwarded to it, each handed back unchanged, until it
// is told to fall silent or to end at the next key. It answers each press at once, the client
// waiting for it; or, as ibus does, later: presses and releases come without the client waiting,
// and each is handed back once it has waited a while, one at a time, the next only after the
// client's answer to the last. It reports to the test, one word a line, when it serves ("ready")
// and what it was asked for ("open", "ic", "key"; "back" for each key handed back later).
// Composing, it keeps every key it is handed, as a method with a composition open does, and hands
// none back. Include after the project's own headers: the X headers define macros (None, Success,
// ...).
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "support/selection_owner.hpp"
#include "support/time_limit.hpp"

namespace ostrafel::testing {

class XimServer {
 public:
  // Serves as "@server=<name>" (XMODIFIERS "@im=<name>") on $DISPLAY; with `later`, hands each
  // key back once it has waited that long; `composing`, keeps them.
  explicit XimServer(const std::string& name,
                     std::chrono::milliseconds later = std::chrono::milliseconds::zero(),
                     bool composing = false) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      _exit(Serve(name, fds[1], later, composing).run());
    }
    close(fds[1]);
    report_ = fds[0];
    if (pid_ < 0) return;
    fcntl(report_, F_SETFL, O_NONBLOCK);
  }
  ~XimServer() {
    end();
    if (report_ >= 0) close(report_);
  }
  XimServer(const XimServer&) = delete;
  XimServer& operator=(const XimServer&) = delete;

  pid_t pid() const { return pid_; }
  // From now on it reads every message and answers none, as a server hung in its work; reported
  // as "silent", and each key then as "key" still.
  void fall_silent() {
    if (pid_ > 0) kill(pid_, SIGUSR1);
  }
  // From now on the next key it is handed ends it unanswered, as a crash in handling it does
  // (reported as "key" first); reported as "ending".
  void end_at_next_key() {
    if (pid_ > 0) kill(pid_, SIGUSR2);
  }
  // Killed, as a crash would end it: the X server destroys its windows.
  void end() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Waits up to the timeout (test::hang_limit) for the server to have reported the word `count`
  // times in all.
  bool wait_for(const std::string& word, int count, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + test::hang_limit(timeout);
    for (;;) {
      if (times(word) >= count) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd p{report_, POLLIN, 0};
      poll(&p, 1, 20);
    }
  }
  const std::string& log() const { return reported_; }
  // How often the word was reported so far.
  int times(const std::string& word) {
    char buf[256];
    ssize_t got;
    while (report_ >= 0 && (got = read(report_, buf, sizeof buf)) > 0)
      reported_.append(buf, static_cast<std::size_t>(got));
    int n = 0;
    for (std::size_t at = 0; (at = reported_.find(word + "\n", at)) != std::string::npos; ++at) {
      if (at == 0 || reported_[at - 1] == '\n') ++n;
    }
    return n;
  }

 private:
  // The server's side, in the child process.
  class Serve {
   public:
    Serve(std::string name, int report, std::chrono::milliseconds later, bool composing)
        : name_(std::move(name)), report_(report), later_(later), composing_(composing) {}

    int run() {
      signalled_report() = report_;
      const auto on = [](int signal, void (*handler)(int)) {
        struct sigaction action {};
        action.sa_handler = handler;
        action.sa_flags = SA_RESTART;
        sigaction(signal, &action, nullptr);
      };
      on(SIGUSR1, [](int) {
        silent() = 1;
        if (write(signalled_report(), "silent\n", 7) < 0) _exit(3);
      });
      on(SIGUSR2, [](int) {
        ending() = 1;
        if (write(signalled_report(), "ending\n", 7) < 0) _exit(3);
      });
      d_ = XOpenDisplay(nullptr);
      if (!d_) return 2;
      // A client's window may be gone before its answer is written.
      XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
      Window root = DefaultRootWindow(d_);
      window_ = XCreateSimpleWindow(d_, root, 0, 0, 1, 1, 0, 0, 0);
      Atom server = XInternAtom(d_, ("@server=" + name_).c_str(), False);
      locales_ = XInternAtom(d_, "LOCALES", False);
      transport_ = XInternAtom(d_, "TRANSPORT", False);
      connect_ = XInternAtom(d_, "_XIM_XCONNECT", False);
      protocol_ = XInternAtom(d_, "_XIM_PROTOCOL", False);
      more_ = XInternAtom(d_, "_XIM_MOREDATA", False);
      XSetSelectionOwner(d_, server, window_, CurrentTime);
      // Listed among the servers once, however often one of this name started before.
      Atom servers = XInternAtom(d_, "XIM_SERVERS", False);
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      bool listed = false;
      if (XGetWindowProperty(d_, root, servers, 0, 1024, False, XA_ATOM, &type, &format, &count,
                             &after, &data) == Success &&
          data) {
        for (unsigned long i = 0; i < count; ++i)
          listed |= reinterpret_cast<long*>(data)[i] == long(server);
        XFree(data);
      }
      // Changed even when listed (by nothing then), so that clients waiting for a server see it.
      long value = long(server);
      XChangeProperty(d_, root, servers, XA_ATOM, 32, PropModePrepend,
                      reinterpret_cast<unsigned char*>(&value), listed ? 0 : 1);
      XSync(d_, False);
      say("ready");
      for (;;) {
        hand_back();
        if (!XPending(d_)) {
          pollfd p{ConnectionNumber(d_), POLLIN, 0};
          poll(&p, 1, waiting_.empty() ? -1 : 5);
          if (!XPending(d_)) continue;
        }
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == SelectionRequest) {
          answer_selection(e.xselectionrequest);
        } else if (e.type == ClientMessage && e.xclient.message_type == connect_) {
          accept(e.xclient);
        } else if (e.type == ClientMessage && e.xclient.format == 8 &&
                   (e.xclient.message_type == more_ || e.xclient.message_type == protocol_)) {
          auto it = clients_.find(e.xclient.window);
          if (it == clients_.end()) continue;
          auto& in = it->second.in;
          in.insert(in.end(), e.xclient.data.b, e.xclient.data.b + 20);
          if (e.xclient.message_type == protocol_) {
            handle(it->second);
            in.clear();
          }
        }
      }
    }

   private:
    struct Client {
      Window window;  // the client's end of the connection
      std::vector<std::uint8_t> in;
      Window own = 0;          // this server's end
      bool answering = false;  // a key handed back awaits the client's answer
    };
    using Clock = std::chrono::steady_clock;
    // A key to hand back later: its client (by this server's end) and the forward's body.
    struct Waiting {
      Window client;
      Clock::time_point due;
      std::vector<std::uint8_t> body;
    };

    // Hands back the first waiting key once it is due and its client answered the last.
    void hand_back() {
      while (!waiting_.empty() && !silent()) {
        Waiting& w = waiting_.front();
        auto it = clients_.find(w.client);
        if (it == clients_.end()) {
          waiting_.erase(waiting_.begin());
          continue;
        }
        if (it->second.answering || Clock::now() < w.due) return;
        w.body[4] = 1;  // the client is to answer (XIM_SYNC_REPLY)
        w.body[5] = 0;
        send(it->second, 60, w.body);
        it->second.answering = true;
        waiting_.erase(waiting_.begin());
        say("back");
      }
    }

    void say(const char* word) {
      std::string line = std::string(word) + "\n";
      if (write(report_, line.data(), line.size()) < 0) _exit(3);
    }

    void answer_selection(const XSelectionRequestEvent& r) {
      std::string text;
      if (r.target == locales_) text = "@locale=C,C.UTF-8,POSIX,en_US.UTF-8,en_US,en";
      if (r.target == transport_) text = "@transport=X/";
      if (!text.empty()) {
        XChangeProperty(d_, r.requestor, r.property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
      }
      XEvent reply = selection_notify(r, text.empty() ? None : r.property);
      XSendEvent(d_, r.requestor, False, NoEventMask, &reply);
      XFlush(d_);
    }

    // Transport version 0.1: every message either way in client messages of 20 bytes.
    void accept(const XClientMessageEvent& c) {
      Window mine = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
      clients_[mine] = Client{Window(c.data.l[0]), {}, mine};
      XEvent reply{};
      reply.xclient.type = ClientMessage;
      reply.xclient.window = Window(c.data.l[0]);
      reply.xclient.message_type = connect_;
      reply.xclient.format = 32;
      reply.xclient.data.l[0] = long(mine);
      reply.xclient.data.l[1] = 0;
      reply.xclient.data.l[2] = 1;
      XSendEvent(d_, reply.xclient.window, False, NoEventMask, &reply);
      XFlush(d_);
    }

    // A message of this opcode with the body (padded to 4 bytes).
    void send(const Client& c, std::uint8_t opcode, std::vector<std::uint8_t> body) {
      body.resize((body.size() + 3) / 4 * 4);
      std::vector<std::uint8_t> m{opcode, 0};
      put16(m, static_cast<std::uint16_t>(body.size() / 4));
      m.insert(m.end(), body.begin(), body.end());
      for (std::size_t at = 0; at < m.size(); at += 20) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = c.window;
        e.xclient.format = 8;
        bool last = at + 20 >= m.size();
        e.xclient.message_type = last ? protocol_ : more_;
        std::memcpy(e.xclient.data.b, m.data() + at, std::min<std::size_t>(20, m.size() - at));
        XSendEvent(d_, c.window, False, NoEventMask, &e);
      }
      XFlush(d_);
    }

    static void put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
      v.insert(v.end(), {std::uint8_t(x), std::uint8_t(x >> 8)});
    }
    static void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
      put16(v, std::uint16_t(x));
      put16(v, std::uint16_t(x >> 16));
    }
    // An attribute as XIM_OPEN_REPLY lists it: id, type, name, padded.
    static void attribute(std::vector<std::uint8_t>& v, std::uint16_t id, std::uint16_t type,
                          const std::string& name) {
      put16(v, id);
      put16(v, type);
      put16(v, static_cast<std::uint16_t>(name.size()));
      v.insert(v.end(), name.begin(), name.end());
      for (std::size_t i = 0; i < (4 - (name.size() + 2) % 4) % 4; ++i) v.push_back(0);
    }

    // The body of 16-bit words.
    static std::vector<std::uint8_t> words(std::initializer_list<std::uint16_t> list) {
      std::vector<std::uint8_t> v;
      for (auto w : list) put16(v, w);
      return v;
    }

    void handle(Client& c) {
      const auto& in = c.in;
      if (in.size() < 4) return;
      std::uint8_t opcode = in[0];
      if (silent()) {
        if (opcode == 60) say("key");
        return;
      }
      if (ending() && opcode == 60) {
        say("key");
        raise(SIGKILL);
      }
      auto at16 = [&](std::size_t i) {
        return i + 1 < in.size() ? std::uint16_t(in[i] | in[i + 1] << 8) : std::uint16_t(0);
      };
      const std::uint16_t im = 1;
      // Requests on an input context name it after the method.
      const std::uint16_t ic = at16(6);
      switch (opcode) {
        case 1:  // XIM_CONNECT: the client's protocol version back
          send(c, 2, words({at16(6), at16(8)}));
          break;
        case 30: {  // XIM_OPEN
          say("open");
          std::vector<std::uint8_t> ims, ics;
          attribute(ims, 0, 10, "queryInputStyle");
          attribute(ics, 0, 3, "inputStyle");
          attribute(ics, 1, 5, "clientWindow");
          attribute(ics, 2, 5, "focusWindow");
          attribute(ics, 3, 3, "filterEvents");
          auto r = words({im, static_cast<std::uint16_t>(ims.size())});
          r.insert(r.end(), ims.begin(), ims.end());
          put16(r, static_cast<std::uint16_t>(ics.size()));
          put16(r, 0);
          r.insert(r.end(), ics.begin(), ics.end());
          send(c, 31, r);
          // Key presses are forwarded, and the client waits for each to be handled; answering
          // later, presses and releases, and the client waits for none.
          auto mask = words({im, 0});
          if (later_.count() > 0) {
            put32(mask, KeyPressMask | KeyReleaseMask);
            put32(mask, 0);
          } else {
            put32(mask, KeyPressMask);
            put32(mask, KeyPressMask);
          }
          send(c, 37, mask);
          break;
        }
        case 40:  // XIM_QUERY_EXTENSION: none
          send(c, 41, words({im, 0}));
          break;
        case 38:  // XIM_ENCODING_NEGOTIATION: the first named
          send(c, 39, words({im, 0, 0, 0}));
          break;
        case 44: {  // XIM_GET_IM_VALUES: queryInputStyle (0), 8 bytes: the one style
          auto r = words({im, 12, 0, 8, 1, 0});
          put32(r, 0x0008 | 0x0400);  // XIMPreeditNothing | XIMStatusNothing
          send(c, 45, r);
          break;
        }
        case 50:  // XIM_CREATE_IC
          send(c, 51, words({im, ++contexts_}));
          say("ic");
          break;
        case 52:  // XIM_DESTROY_IC
        case 54:  // XIM_SET_IC_VALUES
          send(c, opcode + 1, words({im, ic}));
          break;
        case 56:  // XIM_GET_IC_VALUES: none
          send(c, 57, words({im, ic, 0, 0}));
          break;
        case 60: {  // XIM_FORWARD_EVENT: handed back unchanged, then the sync answer
          say("key");
          std::uint16_t flag = at16(8);
          std::vector<std::uint8_t> r(in.begin() + 4,
                                      in.begin() + std::min<std::size_t>(in.size(), 4 + 8 + 32));
          if (composing_) {
            if (flag & 1) send(c, 62, words({im, ic}));
            break;
          }
          if (later_.count() > 0) {
            waiting_.push_back(Waiting{c.own, Clock::now() + later_, std::move(r)});
            if (flag & 1) send(c, 62, words({im, ic}));
            break;
          }
          r[4] = r[5] = 0;
          send(c, 60, r);
          if (flag & 1) send(c, 62, words({im, ic}));
          break;
        }
        case 62:  // XIM_SYNC_REPLY: the client has the key handed back
          c.answering = false;
          break;
        case 42:  // XIM_SET_IM_VALUES
        case 32:  // XIM_CLOSE
          send(c, opcode + 1, words({im, 0}));
          break;
        case 3:  // XIM_DISCONNECT
          send(c, 4, {});
          break;
        default: break;  // focus changes, sync replies, errors: no answer
      }
    }

    std::string name_;
    int report_;
    static volatile std::sig_atomic_t& silent() {
      static volatile std::sig_atomic_t flag = 0;
      return flag;
    }
    static volatile std::sig_atomic_t& ending() {
      static volatile std::sig_atomic_t flag = 0;
      return flag;
    }
    static int& signalled_report() {
      static int fd = -1;
      return fd;
    }
    Display* d_ = nullptr;
    Window window_ = 0;
    Atom locales_ = 0, transport_ = 0, connect_ = 0, protocol_ = 0, more_ = 0;
    std::map<Window, Client> clients_;
    std::chrono::milliseconds later_;
    bool composing_;
    std::deque<Waiting> waiting_;  // in the order forwarded
    std::uint16_t contexts_ = 0;
  };

  pid_t pid_ = -1;
  int report_ = -1;
  std::string reported_;
};

}  // namespace ostrafel::testing

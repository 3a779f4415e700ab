#include "kvx/modules/luasocket/tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <thread>
#include <variant>

#include "support/tcp_peer.hpp"
#include "support/time_limit.hpp"

namespace ostrafel::net {
namespace {

TEST(SocketText, TimeoutsFromSeconds) {
  using D = std::optional<Duration>;
  struct Case {
    double seconds;
    D expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {-1, D()},
      {-inf, D()},
      {inf, D()},
      {18446744073709551616.0, D()},  // 2^64: no duration holds it, so no limit
      {0, Duration{0, 0}},
      {-0.0, Duration{0, 0}},
      {0.4e-9, Duration{0, 0}},
      {0.6e-9, Duration{0, 1}},
      {0.5, Duration{0, 500000000}},
      {2, Duration{2, 0}},
      {1.9999999999, Duration{2, 0}},
      {1e10, Duration{10000000000, 0}},
  };
  for (const Case& c : cases) {
    auto d = timeout_from_seconds(c.seconds);
    ASSERT_TRUE(d) << c.seconds;
    EXPECT_EQ(*d, c.expected) << c.seconds;
  }
  auto nan = timeout_from_seconds(std::nan(""));
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().message(), "timeout is not a number");
}

// A byte source that plays a script: data pieces, "would block" and the end of the data.
struct WouldBlock {};
struct End {};
using Step = std::variant<std::string, WouldBlock, End>;

struct ScriptedSource {
  std::deque<Step> steps;
  int reads = 0;
  Result<std::size_t> operator()(std::span<std::byte> out) {
    ++reads;
    if (steps.empty()) return 0;
    Step& s = steps.front();
    if (std::holds_alternative<WouldBlock>(s)) {
      steps.pop_front();
      return fail(Error::os(EAGAIN));
    }
    if (std::holds_alternative<End>(s)) return 0;
    std::string& data = std::get<std::string>(s);
    std::size_t n = std::min(out.size(), data.size());
    std::memcpy(out.data(), data.data(), n);
    data.erase(0, n);
    if (data.empty()) steps.pop_front();
    return n;
  }
};

// What successive next_line calls give: the line, or "!" and the failure's message.
std::vector<std::string> lines_of(std::deque<Step> steps, std::size_t calls) {
  ScriptedSource source{std::move(steps)};
  LineReader reader;
  LineReader::Source read = [&](std::span<std::byte> b) { return source(b); };
  std::vector<std::string> out;
  for (std::size_t i = 0; i < calls; ++i) {
    auto line = reader.next_line(read);
    out.push_back(line ? *line : "!" + line.error().message());
  }
  return out;
}

TEST(SocketLines, LineTable) {
  using V = std::vector<std::string>;
  EXPECT_EQ(lines_of({"hello\r\n", End{}}, 2), (V{"hello", "!closed"}));
  EXPECT_EQ(lines_of({"hello\n"}, 1), (V{"hello"}));
  EXPECT_EQ(lines_of({"a\r\r\n"}, 1), (V{"a\r"}));
  EXPECT_EQ(lines_of({"\n"}, 1), (V{""}));
  EXPECT_EQ(lines_of({"one\ntwo\n", End{}}, 3), (V{"one", "two", "!closed"}));
  EXPECT_EQ(lines_of({"tail", End{}}, 3), (V{"tail", "!closed", "!closed"}));
  EXPECT_EQ(lines_of({"tail\r", End{}}, 2), (V{"tail", "!closed"}));
  EXPECT_EQ(lines_of({WouldBlock{}, "x\n"}, 2), (V{"!timeout", "x"}));
  EXPECT_EQ(lines_of({"\xFF\n"}, 1), (V{"\xEF\xBF\xBD"}));
  // The first piece of a line survives a timeout between its pieces.
  EXPECT_EQ(lines_of({"hel", WouldBlock{}, "lo\r", WouldBlock{}, "\nnext\n"}, 4),
            (V{"!timeout", "!timeout", "hello", "next"}));
}

TEST(SocketLines, SecondBufferedLineNeedsNoRead) {
  ScriptedSource source{{std::string("one\ntwo\n")}};
  LineReader reader;
  LineReader::Source read = [&](std::span<std::byte> b) { return source(b); };
  EXPECT_EQ(*reader.next_line(read), "one");
  EXPECT_EQ(*reader.next_line(read), "two");
  EXPECT_EQ(source.reads, 1);
}

TEST(SocketLines, LongLinesAreAssembledAndOverlongOnesCapped) {
  const std::string long_line(20000, 'L');
  EXPECT_EQ(lines_of({long_line + "\n"}, 1), std::vector<std::string>{long_line});

  // No line feed for more than the cap: the line fails, its rest is dropped up to the next line
  // feed, and the next line comes whole.
  std::deque<Step> steps;
  for (int i = 0; i < 130; ++i) steps.push_back(std::string(8192, 'x'));
  steps.push_back(std::string("more of it\nafter\n"));
  auto out = lines_of(steps, 2);
  EXPECT_EQ(out, (std::vector<std::string>{"!" + std::string(kLineTooLong), "after"}));

  // A line of exactly the cap passes, one byte more does not, also when the data ends.
  const std::string at_cap(kMaxLine, 'c');
  EXPECT_EQ(lines_of({at_cap + "\r\n"}, 1), std::vector<std::string>{at_cap});
  EXPECT_EQ(lines_of({at_cap + "\r", End{}}, 1), std::vector<std::string>{at_cap});
  EXPECT_EQ(lines_of({at_cap + "c\r\nok\n"}, 2),
            (std::vector<std::string>{"!" + std::string(kLineTooLong), "ok"}));
  EXPECT_EQ(lines_of({at_cap + "c", End{}}, 2),
            (std::vector<std::string>{"!" + std::string(kLineTooLong), "!closed"}));
}

// ---- real sockets on 127.0.0.1

Socket connect_to(std::uint16_t port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = test::loopback_address(port);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << errno;
  return s;
}

void write_all(const Socket& s, std::string_view data) {
  ASSERT_EQ(::send(s.get(), data.data(), data.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(data.size()));
}

std::uint16_t bound_port(const TcpServer& server) { return server.local_name()->second; }

TEST(SocketServer, StatesAndNames) {
  TcpServer server;
  EXPECT_EQ(server.require_bound().error().message(), "socket is not bound");
  EXPECT_EQ(server.local_name().error().message(), "socket is not bound");
  EXPECT_EQ(server.accept().error().message(), "socket is not bound");

  ASSERT_TRUE(server.bind("127.0.0.1", 0));
  auto name = server.local_name();
  ASSERT_TRUE(name);
  EXPECT_EQ(name->first, "127.0.0.1");
  EXPECT_NE(name->second, 0);

  EXPECT_EQ(server.bind("::1", 0).error().message(), "no IPv4 address found");
  for (const char* host : {"*", "", "no-such-host.invalid"}) {
    auto r = server.bind(host, 0);
    ASSERT_FALSE(r) << host;
    EXPECT_EQ(r.error().message().rfind("failed to look up address information: ", 0), 0u)
        << r.error().message();
  }
  EXPECT_EQ(server.bind(std::string_view("127.0.0.1\0x", 11), 0).error().message(),
            "host name contains a zero byte");
  EXPECT_EQ(bound_port(server), name->second);  // failed binds kept the listener

  ASSERT_TRUE(server.bind("localhost", 0));
  EXPECT_EQ(server.local_name()->first, "127.0.0.1");
  server.close();
  EXPECT_EQ(server.local_name().error().message(), "socket is not bound");
}

TEST(SocketServer, RebindingWithoutAddressReuse) {
  TcpServer server;
  ASSERT_TRUE(server.bind("127.0.0.1", 0));
  const std::uint16_t port = bound_port(server);

  TcpServer second;
  auto busy = second.bind("127.0.0.1", port);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "Address already in use (os error 98)");
  busy = server.bind("127.0.0.1", port);  // over its own live listener as well
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "Address already in use (os error 98)");

  // A connection that the server side closes first leaves the port in TIME_WAIT; with no address
  // reuse option set, no new server binds it while that lasts.
  ASSERT_TRUE(server.set_timeout(5));
  Socket peer = connect_to(port);
  {
    auto client = server.accept();
    ASSERT_TRUE(client);
    client->close();
  }
  char byte;
  EXPECT_EQ(::recv(peer.get(), &byte, 1, 0), 0);
  peer = Socket();
  server.close();
  busy = second.bind("127.0.0.1", port);
  ASSERT_FALSE(busy) << "address reuse";
  EXPECT_EQ(busy.error().message(), "Address already in use (os error 98)");
  // A port that no connection used is free again as soon as its listener goes.
  ASSERT_TRUE(second.bind("127.0.0.1", 0));
  const std::uint16_t unused = bound_port(second);
  second.close();
  ASSERT_TRUE(server.bind("127.0.0.1", unused));
}

TEST(SocketServer, AcceptTimeLimits) {
  using namespace std::chrono;
  TcpServer server;
  ASSERT_TRUE(server.bind("127.0.0.1", 0));
  ASSERT_TRUE(server.set_timeout(0));
  // A single poll each: 200 of them take far less than the 4 s of polling intervals a sleep
  // would (half of that leaves room for a loaded machine).
  auto start = steady_clock::now();
  for (int i = 0; i < 200; ++i) EXPECT_EQ(server.accept().error().message(), "timeout");
  EXPECT_LT(steady_clock::now() - start, test::scaled(seconds(2)));

  ASSERT_TRUE(server.set_timeout(0.05));
  start = steady_clock::now();
  EXPECT_EQ(server.accept().error().message(), "timeout");
  auto took = steady_clock::now() - start;
  EXPECT_GE(took, milliseconds(50));
  EXPECT_LT(took, test::scaled(seconds(5)));

  // A pending connection is taken even with a zero limit; without a limit accept waits for one.
  Socket pending = connect_to(bound_port(server));
  ASSERT_TRUE(server.set_timeout(0));
  EXPECT_TRUE(server.accept());
  ASSERT_TRUE(server.set_timeout(-1));
  std::thread late([port = bound_port(server)] {
    std::this_thread::sleep_for(milliseconds(60));
    Socket s = connect_to(port);
    std::this_thread::sleep_for(milliseconds(50));
  });
  EXPECT_TRUE(server.accept());
  late.join();
}

// A connection accepted on 127.0.0.1 and the peer socket at its other end.
class SocketClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    ASSERT_TRUE(server.set_timeout(5));
    peer = connect_to(bound_port(server));
    auto accepted = server.accept();
    ASSERT_TRUE(accepted);
    client.emplace(std::move(*accepted));
  }
  TcpServer server;
  Socket peer;
  std::optional<TcpClient> client;
};

TEST_F(SocketClient, AcceptedConnectionsDoNotBlockNorLeak) {
  server.close();  // the connection is independent of its server

  // Non-blocking: nothing sent yet gives "timeout" at once, also with a time limit set.
  EXPECT_EQ(client->receive_line().error().message(), "timeout");
  ASSERT_TRUE(client->set_timeout(5));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client->receive_line().error().message(), "timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            test::scaled(std::chrono::milliseconds(2500)));
  EXPECT_EQ(client->set_timeout(0).error().message(), "cannot set a 0 duration timeout");
  EXPECT_EQ(client->set_timeout(-0.0).error().message(), "cannot set a 0 duration timeout");
  EXPECT_TRUE(client->set_timeout(1e-7));  // below a microsecond, still a limit
  EXPECT_TRUE(client->set_timeout(-1));
  EXPECT_FALSE(client->set_timeout(std::nan("")));

  write_all(peer, "hel");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(client->receive_line().error().message(), "timeout");
  write_all(peer, "lo\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(*client->receive_line(), "hello");

  EXPECT_EQ(*client->send("abc"), 3u);
  EXPECT_EQ(*client->send(""), 0u);
  char got[3];
  ASSERT_EQ(::recv(peer.get(), got, 3, 0), 3);
  EXPECT_EQ(std::string(got, 3), "abc");

  // A peer that has gone: an error, never SIGPIPE (which would end this test program).
  peer = Socket();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Result<std::size_t> sent = 0;
  for (int i = 0; i < 50 && sent; ++i) sent = client->send(std::string(65536, 'z'));
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message().find("(os error "), std::string::npos);
}

TEST_F(SocketClient, CloseEndsThePeersStream) {
  write_all(peer, "kept\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  client->close();
  client->close();
  char byte;
  EXPECT_EQ(::recv(peer.get(), &byte, 1, 0), 0);
  // After the shutdown the end of the data shows as "closed", whatever was still buffered.
  Result<std::string> line;
  for (int i = 0; i < 3 && line; ++i) line = client->receive_line();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().message(), "closed");
}

TEST(SocketPosix, DescriptorsAreCloseOnExecAndAcceptedOnesNonBlocking) {
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto listener = TcpListener::bind(any);
  ASSERT_TRUE(listener);
  Socket peer = connect_to(ntohs(listener->local_address()->sin_port));
  Socket accepted;
  ASSERT_EQ(*listener->accept(accepted), TcpListener::AcceptStatus::accepted);
  EXPECT_TRUE(::fcntl(accepted.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(accepted.get(), F_GETFL) & O_NONBLOCK);
  ASSERT_TRUE(listener->set_nonblocking());
  EXPECT_EQ(*listener->accept(accepted), TcpListener::AcceptStatus::would_block);
}

}  // namespace
}  // namespace ostrafel::net

// What an answer's send costs the kernel: a head and a small body gathered in one sendmsg,
// against the same bytes copied behind the head and given to one plain send. Each answer is
// sent over a loopback TCP connection and read whole on the other end, in one thread; the two
// ways alternate, and each round prints nanoseconds per answer.
//
//   g++ -O2 -std=c++20 bench/http/send.cpp -o send && ./send [rounds] [head bytes] [body bytes]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double NanosPerAnswer(int out, int in, const std::string& head, const std::string& body,
                      bool joined, int answers) {
  std::string room;
  std::vector<char> buf(1 << 16);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < answers; ++i) {
    if (joined) {
      room.assign(head);
      room.append(body);
      if (::send(out, room.data(), room.size(), MSG_NOSIGNAL) < 0) std::exit(1);
    } else {
      iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(body.data()), body.size()}};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = 2;
      if (::sendmsg(out, &msg, MSG_NOSIGNAL) < 0) std::exit(1);
    }
    for (std::size_t got = 0; got < head.size() + body.size();) {
      ssize_t n = ::recv(in, buf.data(), buf.size(), 0);
      if (n <= 0) std::exit(1);
      got += static_cast<std::size_t>(n);
    }
  }
  std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  return took.count() / answers;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  std::string head(argc > 2 ? std::atoi(argv[2]) : 171, 'h');
  std::string body(argc > 3 ? std::atoi(argv[3]) : 19, 'b');

  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(client, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    std::perror("connect");
    return 1;
  }
  int server = ::accept(listener, nullptr, nullptr);
  int one = 1;
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  std::vector<double> gathered, joined;
  NanosPerAnswer(server, client, head, body, false, 20000);  // warm-up
  for (int r = 0; r < rounds; ++r) {
    gathered.push_back(NanosPerAnswer(server, client, head, body, false, 100000));
    joined.push_back(NanosPerAnswer(server, client, head, body, true, 100000));
    std::printf("round %d: sendmsg of head and body %.0f ns, one send %.0f ns\n", r + 1,
                gathered.back(), joined.back());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double g = median(gathered), j = median(joined);
  std::printf(
      "median ns per answer (head %zu, body %zu bytes): sendmsg %.0f  send %.0f  ratio %.3f\n",
      head.size(), body.size(), g, j, j / g);
}

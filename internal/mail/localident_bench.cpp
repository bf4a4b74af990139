// What one answer of the host's ident service costs: the kernel's socket tables read for the
// login behind a loopback connection (every mail port), and on the delivery agent's port also
// the process table walked for the program holding the socket (here for a socket no process
// holds, the whole walk).
//
//   build/internal/mail/mail_bench --benchmark_filter=Ident

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/mail/localident.h"

namespace panel::mail {
namespace {

int port(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (peer) {
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
  } else {
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  }
  return ntohs(a.sin_port);
}

void BM_IdentSocketLogin(benchmark::State& state) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(ls, 1);
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int s = ::accept(ls, nullptr, nullptr);
  Endpoint client{"127.0.0.1", port(c, false)}, server{"127.0.0.1", port(c, true)};
  for (auto _ : state) benchmark::DoNotOptimize(HostSocketLogin(client, server));
  for (int fd : {c, s, ls}) ::close(fd);
}
BENCHMARK(BM_IdentSocketLogin);

void BM_IdentDeliveryAgentWalk(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(DeliveryAgentHolds(1));
}
BENCHMARK(BM_IdentDeliveryAgentWalk);

}  // namespace
}  // namespace panel::mail

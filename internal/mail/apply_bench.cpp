// What an apply of the mail configuration writes, over 500 domains, 5,000 mailboxes and 2,000
// forwarders, without the checkers and the reloads: everything Apply writes (Apply), and what a
// change of mailboxes or forwarders rewrites (Lists). The budgets are 1.5 s and 150 ms.
//
//   build/internal/mail/mail_bench --benchmark_filter=Apply

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/io.h"
#include "internal/codec/codec.h"
#include "internal/mail/mail_testing.h"

namespace panel::mail {
namespace {

using testing::MailFixture;

// Records written straight into the store's directory: saving thousands through the store
// (each synced to disk) would take most of a minute.
template <class T>
void rawSave(MailFixture& f, std::string_view kind, const std::string& name, const T& rec) {
  std::string dir = f.root / ("state/" + std::string(kind));
  base::Ignore(base::MkdirAll(dir, 0700));
  std::ofstream(dir + "/" + name + ".toml") << codec::EncodeTOML(rec);
}

// The fixture of both benchmarks, filled once.
MailFixture& manyRecords() {
  static MailFixture* f = [] {
    auto* f = new MailFixture;
    for (int d = 0; d < 500; ++d) {
      model::MailDomain md;
      md.Domain = "d" + std::to_string(d) + ".test";
      md.Owner = "owner" + std::to_string(d % 50);
      md.Mode = "server";
      md.CatchAll = "u1@" + md.Domain;
      rawSave(*f, kDomainKind, md.Domain, md);
    }
    for (int i = 0; i < 5000; ++i) {
      model::Mailbox b;
      b.Local = "u" + std::to_string(i);
      b.Domain = "d" + std::to_string(i % 500) + ".test";
      b.Address = b.Local + "@" + b.Domain;
      b.Owner = "owner" + std::to_string(i % 50);
      b.UID = b.GID = 2000 + i % 50;
      b.Maildir = "/home/" + b.Owner + "/mail/" + b.Domain + "/" + b.Local;
      b.PassHash = "{CRYPT}$6$salt$hash";
      rawSave(*f, kMailboxKind, RecordName(b.Address), b);
    }
    for (int i = 0; i < 2000; ++i) {
      model::Forward fw;
      fw.Local = "f" + std::to_string(i);
      fw.Domain = "d" + std::to_string(i % 500) + ".test";
      fw.Source = fw.Local + "@" + fw.Domain;
      fw.Owner = "owner" + std::to_string(i % 50);
      fw.Dests = {"u" + std::to_string(i) + "@d1.test", "x@remote.test"};
      fw.KeepLocal = i % 2 == 0;
      rawSave(*f, kForwardKind, RecordName(fw.Source), fw);
    }
    auto c = f->cfg.Get();
    testing::SelfSigned("mail.example.test", c->Path(c->TLS.Cert), c->Path(c->TLS.Key));
    return f;
  }();
  return *f;
}

void BM_Apply(benchmark::State& state) {
  MailFixture& f = manyRecords();
  base::NullWriter log;
  for (auto _ : state) {
    bool ok = f.mail->writePasswd(log) && [&] {
      auto staged = f.mail->stageSNI();
      if (!f.mail->dovecotConfig(staged, false) || !f.mail->writeEximLists(log)) return false;
      f.mail->writeEximSNIMaps(staged);
      return f.mail->stageTLS() && f.mail->eximConfig(log) && f.mail->stageDKIM();
    }();
    if (!ok) state.SkipWithError("a write failed");
  }
}
BENCHMARK(BM_Apply)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Lists(benchmark::State& state) {
  MailFixture& f = manyRecords();
  base::NullWriter log;
  for (auto _ : state) {
    if (!f.mail->writePasswd(log) || !f.mail->writeEximLists(log))
      state.SkipWithError("a write failed");
  }
}
BENCHMARK(BM_Lists)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace panel::mail

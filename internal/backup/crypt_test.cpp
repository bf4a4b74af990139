/*
 * Exercises the encryption code against the host's own openssl and tar, so the tests need both
 * programs. Archives travel in both directions: sealed here and opened by a hand-built openssl
 * command, then the reverse. The remaining tests cover error precedence, passphrase limits,
 * recognition by content and by name, and pruning, using files in temporary directories.
 */
#include "internal/backup/crypt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "internal/backup/archive_testing.h"
#include "internal/base/temp_dir_testing.h"

namespace panel::backup {
namespace {

namespace fs = std::filesystem;
using testing::readOr;
using testing::run;

// These must match the options in opensslEnc: the key is derived with the iteration count, so a
// different count would yield another key and neither side could open the other's files.
const std::vector<std::string> kCipher = {"-aes-256-cbc", "-pbkdf2", "-iter", "200000", "-salt"};

std::vector<std::string> opensslArgs(std::vector<std::string> head, const std::string& in,
                                     const std::string& out, const std::string& pass) {
  head.insert(head.end(), kCipher.begin(), kCipher.end());
  for (const std::string& a :
       {std::string("-pass"), "pass:" + pass, std::string("-in"), in, std::string("-out"), out})
    head.push_back(a);
  return head;
}

base::Result<void> encryptTo(const std::string& file, std::string_view pass,
                             const ArchiveProducer& producer) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FdWriter w(fd);
  auto r = writeArchive(w, pass, producer);
  ::close(fd);
  return r;
}

TEST(Crypt, PanelArchiveOpensWithOpensslByHandAndBack) {
  base::TempDir dir("backup-crypt");
  dir.write("tree/manifest.json", "{}");
  dir.write("tree/home/big", std::string(3 << 20, 'q'));
  std::string enc = dir / "a.tar.gz.enc";
  auto tree = [&](base::Writer& out) { return TarGz(dir / "tree", &out); };
  // The blanks are part of the passphrase: decrypting with the same " pw " works, and the later
  // attempt with "pw" must fail, so trimming on either side would show.
  ASSERT_TRUE(encryptTo(enc, " pw ", tree).has_value());
  EXPECT_TRUE(IsEncryptedFile(enc));
  run(opensslArgs({"openssl", "enc", "-d"}, enc, dir / "plain.tar.gz", " pw "));
  EXPECT_EQ(run({"tar", "-tzf", dir / "plain.tar.gz"}), "home/\nhome/big\nmanifest.json\n");

  // The other way: sealed by hand, opened by the panel; a wrong passphrase is refused.
  std::string byHand = dir / "hand.enc";
  run(opensslArgs({"openssl", "enc"}, dir / "plain.tar.gz", byHand, " pw "));
  auto wrong = prepArchiveForRestore(byHand, "file:x", "pw", dir / "uploads");
  EXPECT_EQ(wrong.Message, "Wrong passphrase, or the archive is corrupt.");
  EXPECT_TRUE(wrong.Retry);
  auto ok = prepArchiveForRestore(byHand, "file:x", " pw ", dir / "uploads");
  ASSERT_EQ(ok.Message, "");
  EXPECT_EQ(readOr(ok.Path), readOr(dir / "plain.tar.gz"));
  // Two stems turn "<token>.tar.gz" into the token, by way of "<token>.tar".
  EXPECT_EQ(ok.Ref, "upload:" + fs::path(ok.Path).stem().stem().string());
  EXPECT_EQ(ok.Ref.size(), std::string("upload:").size() + 32);
  EXPECT_EQ(fs::status(dir / "uploads").permissions(), fs::perms::owner_all);
  // One entry, because no owner was passed and so no ".owner" file was written beside the copy.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "uploads"), fs::directory_iterator{}), 1)
      << "a failed decryption leaves nothing in the upload area";

  auto plain = prepArchiveForRestore(dir / "plain.tar.gz", "file:p", "", dir / "uploads");
  EXPECT_EQ(plain.Path, dir / "plain.tar.gz");
  EXPECT_EQ(plain.Ref, "file:p");
  // Blanks alone stop before any decryption, so the message asks for a passphrase instead of
  // calling it wrong.
  auto ask = prepArchiveForRestore(byHand, "file:x", "  ", dir / "uploads");
  EXPECT_EQ(ask.Message, "This backup is encrypted. Enter its passphrase to continue.");
  EXPECT_TRUE(ask.Retry);
}

TEST(Crypt, ProducerErrorWinsAndBlankPassphraseWritesPlain) {
  base::TempDir dir("backup-crypt");
  auto failing = [](base::Writer& out) -> base::Result<void> {
    // 1 MiB is four times the in-memory pipe's 256 KiB, so this write can finish only while the
    // cipher is reading at the same time.
    TRY(out.Write(std::string(1 << 20, 'x')));
    return base::Err("dump failed");
  };
  auto r = encryptTo(dir / "f.enc", "secret", failing);
  ASSERT_FALSE(r.has_value());
  // The bare text, without the "openssl encrypt:" prefix, shows that the producer's own error came
  // back.
  EXPECT_EQ(r.error().message(), "dump failed");

  auto hello = [](base::Writer& out) { return out.Write("hello"); };
  ASSERT_TRUE(encryptTo(dir / "p", "   ", hello).has_value());
  EXPECT_EQ(readOr(dir / "p"), "hello");
}

TEST(Crypt, EncryptFileInPlaceKeepsTheName) {
  base::TempDir dir("backup-crypt");
  std::string f = dir.write("a.tar.gz", "archive bytes");
  ASSERT_TRUE(encryptFileInPlace(f, " ").has_value());
  EXPECT_EQ(readOr(f), "archive bytes");
  ASSERT_TRUE(encryptFileInPlace(f, " pw ").has_value());
  EXPECT_TRUE(IsEncryptedFile(f));
  // The sealed copy was written under this name and then renamed, so it must be gone.
  EXPECT_FALSE(fs::exists(f + ".enc"));
  run(opensslArgs({"openssl", "enc", "-d"}, f, dir / "back", " pw "));
  EXPECT_EQ(readOr(dir / "back"), "archive bytes");
}

TEST(Crypt, IsEncryptedFileReadsContentNotName) {
  struct Case {
    std::string name;
    std::string file;
    std::string content;
    bool want;
  };
  // The header is eight bytes: "Salted__" followed by anything matches, while the seven of
  // "Salted_" fall one short.
  const Case cases[] = {
      {"salted header and garbage", "x.tar.gz", "Salted__garbage", true},
      {"plain archive named .enc", "x.tar.gz.enc", "\x1f\x8b plain", false},
      {"shorter than the header", "x", "Salted_", false},
  };
  base::TempDir dir("backup-crypt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsEncryptedFile(dir.write(c.file, c.content)), c.want);
  }
  EXPECT_FALSE(IsEncryptedFile(dir / "missing"));
}

TEST(Crypt, BackupPassphraseRefusesWhatOpensslWouldCut) {
  struct Case {
    std::string name;
    std::string encrypt, passphrase;
    std::string want;
    bool refused;
  };
  const std::string lineMsg =
      "The passphrase must be one line of at most 1023 bytes, without a NUL character.";
  // The limit is tested on both sides, 1023 accepted and 1024 refused. The NUL case passes its
  // length, 3, since the literal alone would end after "a".
  const Case cases[] = {
      {"encryption off", "", "ignored", "", false},
      {"blanks kept", "on", " pw ", " pw ", false},
      {"blank counts as missing", "on", "   ", "", true},
      {"line feed", "on", "a\nb", "", true},
      {"carriage return", "on", "a\rb", "", true},
      {"NUL", "on", std::string("a\0b", 3), "", true},
      {"1023 bytes", "on", std::string(1023, 'p'), std::string(1023, 'p'), false},
      {"1024 bytes", "on", std::string(1024, 'p'), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PassphraseChoice got = backupPassphrase(c.encrypt, c.passphrase);
    EXPECT_EQ(got.Passphrase, c.want);
    EXPECT_EQ(!got.Message.empty(), c.refused);
  }
  // A lone line break is blank after trimming, and that test comes first, so it is reported as
  // missing and not as a broken line.
  EXPECT_EQ(backupPassphrase("on", "\n").Message,
            "Enter a passphrase to encrypt the backup (or turn encryption off).");
  EXPECT_EQ(backupPassphrase("on", "a\nb").Message, lineMsg);
  // The cipher itself refuses such a passphrase from any other caller.
  system::StringReader in("x");
  base::StringWriter out;
  // The refusal comes before openssl is started, so nothing is read from in.
  EXPECT_FALSE(opensslEnc(in, out, "a\nb", false).has_value());
}

TEST(Crypt, IsBackupArchiveNames) {
  struct Case {
    std::string name;
    bool want;
  };
  // Case and outer blanks are ignored, but the suffix must end the name, so "x.tar.gz.bak" fails.
  const Case cases[] = {{"account-a-20260101-000000.tar.gz", true},
                        {"x.tar.gz.enc", true},
                        {" X.TAR.GZ.ENC ", true},
                        {"x.tgz", false},
                        {"x.tar", false},
                        {"x.tar.gz.bak", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isBackupArchive(c.name), c.want);
  }
}

TEST(Crypt, PruneUploadsRemovesOnlyEntriesOlderThanTwoHours) {
  base::TempDir dir("backup-crypt");
  std::string old = dir.write("up/old.tar.gz", "o");
  std::string fresh = dir.write("up/new.tar.gz", "n");
  // Three hours lies an hour past the cutoff, while new.tar.gz keeps the time at which it was just
  // written.
  struct utimbuf t {
    .actime = ::time(nullptr) - 3 * 3600, .modtime = ::time(nullptr) - 3 * 3600
  };
  ASSERT_EQ(::utime(old.c_str(), &t), 0);
  pruneUploads(dir / "up");
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(fresh));
}

}  // namespace
}  // namespace panel::backup

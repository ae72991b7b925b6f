/*
 * Runs the TLS file checks against real certificates and keys, issued per test and written to a
 * temporary directory. Two views of the same settings are compared: InspectTlsFiles gives a list
 * of graded findings, while TlsLoadProblem gives one text, or nothing when the files load. They
 * agree on broken files but differ on an expired certificate, which is a Problem in the first and
 * still loads in the second. TlsFileWatch is tested apart from them, with time points passed in,
 * so no test has to sleep.
 */
#include "morvel/tls_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/pki.hpp"
#include "support/temp_dir.hpp"

namespace quillon::morvel {
namespace {

using namespace std::chrono_literals;
using Level = TlsFinding::Level;
using testing::Issued;
using testing::TestCa;
using testing::Use;
using testing::Validity;

// Pairs have == and a printer in the test library, so level and text can be compared in one
// expectation. The order of the findings is kept, because tests index into the result.
std::vector<std::pair<Level, std::string>> plain(const std::vector<TlsFinding>& findings) {
  std::vector<std::pair<Level, std::string>> out;
  for (const auto& f : findings)
    out.emplace_back(f.level, f.text);
  return out;
}

// Members are built in the order of their declaration, and client_ is issued by ca_, so ca_ has to
// stay above it.
class TlsFiles : public ::testing::Test {
 protected:
  // Returns the path as a string, ready for a settings field and for building the expected
  // message. Writing needs dir_, so files last only as long as the fixture.
  std::string write(const std::string& name, const std::string& text) {
    const auto path = dir_ / name;
    testing::WriteFile(path, text);
    return path.string();
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Without credentials the check acts as if run outside the unit; a test passes the unit's
  // credentials directory to act as if inside it.
  std::vector<std::pair<Level, std::string>> inspect(
      const TlsSettings& tls, const std::optional<std::string>& credentials = std::nullopt) {
    return plain(InspectTlsFiles(tls, std::chrono::system_clock::now(), credentials));
  }

  const TestCa ca_;
  const Issued client_ = ca_.issue(Use::Client, "quillon", 2);
  testing::TempDir dir_;
};

// The expiry dates depend on today: only their presence is compared.
TEST_F(TlsFiles, FilesThatLoadAreOk) {
  const TlsSettings tls{write("ca.pem", ca_.certPem()), write("client.crt", client_.cert),
                        write("client.key", client_.key), "1.2"};
  const auto found = inspect(tls);
  // ASSERT rather than EXPECT: the lines below index into the list and would read past its end if
  // it were shorter.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], std::make_pair(Level::Ok, "mv_tls ca_file " + tls.CaFile +
                                                    ": 1 certificate, trusted instead of the "
                                                    "system store"));
  EXPECT_EQ(found[1].first, Level::Ok);
  EXPECT_THAT(found[1].second,
              ::testing::StartsWith("mv_tls cert_file " + tls.CertFile + " valid until 20"));
  EXPECT_EQ(found[2], std::make_pair(Level::Ok, "mv_tls key_file " + tls.KeyFile +
                                                    " matches cert_file " + tls.CertFile));
  EXPECT_EQ(TlsLoadProblem(tls), std::nullopt);

  // The key in the certificate's own file.
  const TlsSettings together{"", write("both.pem", client_.cert + client_.key), "", ""};
  // An empty CaFile and an empty KeyFile add no finding of their own, so only the one for the
  // certificate is left.
  EXPECT_EQ(inspect(together).size(), 1u);
  EXPECT_EQ(TlsLoadProblem(together), std::nullopt);
}

TEST_F(TlsFiles, EachProblemNamesTheFileAndTheReason) {
  // Issued by the same CA as client_, so in the mismatch case the key pair is the only thing that
  // differs.
  const Issued other = ca_.issue(Use::Client, "other", 3);
  const std::string ca = write("ca.pem", ca_.certPem());
  const std::string cert = write("client.crt", client_.cert);
  const std::string key = write("client.key", client_.key);
  const std::string missing = path("missing.pem");
  const std::string garbage = write("garbage.pem", "not a PEM file\n");
  const std::string otherKey = write("other.key", other.key);
  // This is the certificate's own key, so encryption is the only reason left for it to fail.
  const std::string locked = write("locked.key", testing::EncryptedKeyPem(client_.key, "pw"));
  const std::string folder = dir_.path().string();
  // One byte past the bound: 4 * 1024 * 1024 + 1 = 4194305 bytes, where 4 MiB is 4194304.
  const std::string huge = write("huge.pem", std::string(4 * 1024 * 1024 + 1, '-'));
  const struct {
    const char* name;
    TlsSettings tls;
    std::string problem;
  } cases[] = {
      {"missing CA file",
       {missing, "", "", ""},
       "mv_tls ca_file " + missing + ": no such file or directory"},
      {"CA file not PEM",
       {garbage, "", "", ""},
       "mv_tls ca_file " + garbage + " holds no PEM certificate"},
      {"CA file is a key",
       {key, "", "", ""},
       "mv_tls ca_file " + key + " holds no PEM certificate"},
      {"CA file is a folder",
       {folder, "", "", ""},
       "mv_tls ca_file " + folder + ": is a directory"},
      {"CA file past the bound",
       {huge, "", "", ""},
       "mv_tls ca_file " + huge + ": longer than 4 MiB, no PEM file"},
      {"missing certificate",
       {ca, missing, key, ""},
       "mv_tls cert_file " + missing + ": no such file or directory"},
      {"certificate not PEM",
       {ca, garbage, key, ""},
       "mv_tls cert_file " + garbage + " holds no PEM certificate"},
      {"missing key",
       {ca, cert, missing, ""},
       "mv_tls key_file " + missing + ": no such file or directory"},
      {"key not PEM",
       {ca, cert, garbage, ""},
       "mv_tls key_file " + garbage + " holds no PEM private key"},
      {"no key beside the certificate",
       {ca, cert, "", ""},
       "mv_tls cert_file " + cert + " holds no PEM private key"},
      {"key of another certificate",
       {ca, cert, otherKey, ""},
       "mv_tls key_file " + otherKey + ": the key does not match the certificate of " + cert},
      {"encrypted key",
       {ca, cert, locked, ""},
       "mv_tls key_file " + locked +
           ": the key is encrypted, and the service has no passphrase to give"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = inspect(c.tls);
    // Exactly one Problem per case: a missing certificate, for instance, must not also be reported
    // as a key that fails to match. Findings of other levels may stand beside it.
    EXPECT_EQ(std::ranges::count(found, Level::Problem, &std::pair<Level, std::string>::first), 1);
    EXPECT_THAT(found, ::testing::Contains(std::make_pair(Level::Problem, c.problem)));
    EXPECT_EQ(TlsLoadProblem(c.tls), c.problem);
  }
}

TEST_F(TlsFiles, ExpiryIsAProblemAndNearExpiryAWarning) {
  // Validity holds offsets from the present: this one began two days ago and ended one day ago,
  // the next ends ten days ahead.
  const Issued expired = ca_.issue(Use::Client, "old", 4, Validity{-48h, -24h});
  const Issued soon = ca_.issue(Use::Client, "soon", 5, Validity{-24h, 24h * 10});
  const TestCa oldCa{"old CA", Validity{-48h, -24h}};
  const std::string ca = write("ca.pem", ca_.certPem());

  const TlsSettings expiredCert{ca, write("old.crt", expired.cert), write("old.key", expired.key),
                                ""};
  const auto gone = inspect(expiredCert);
  ASSERT_EQ(gone.size(), 3u);
  // Index 1 is the certificate, since the finding for the CA file comes first.
  EXPECT_EQ(gone[1].first, Level::Problem);
  EXPECT_THAT(gone[1].second, ::testing::StartsWith("mv_tls cert_file " + expiredCert.CertFile +
                                                    ": the certificate expired on 20"));
  // It still loads: whether it is accepted is the back end's to say.
  EXPECT_EQ(TlsLoadProblem(expiredCert), std::nullopt);

  const TlsSettings soonCert{ca, write("soon.crt", soon.cert), write("soon.key", soon.key), ""};
  const auto near = inspect(soonCert);
  ASSERT_EQ(near.size(), 3u);
  EXPECT_EQ(near[1].first, Level::Warning);
  // Some time passes between issuing and inspecting, so slightly under ten days remain; counted in
  // whole days that is 9, and 10 is accepted too. The pattern must match the whole text, hence the
  // wildcard for the path.
  EXPECT_THAT(near[1].second, ::testing::MatchesRegex("mv_tls cert_file .*: the certificate "
                                                      "expires on 20..-..-.., in (9|10) days"));

  const TlsSettings oldBundle{write("old-ca.pem", oldCa.certPem()), "", "", ""};
  const auto stale = inspect(oldBundle);
  // The expired certificate gives a Warning, and the file as a whole then gives the Problem
  // because nothing valid is left in it.
  ASSERT_EQ(stale.size(), 2u);
  EXPECT_EQ(stale[0].first, Level::Warning);
  EXPECT_EQ(stale[1], std::make_pair(Level::Problem, "mv_tls ca_file " + oldBundle.CaFile +
                                                         ": every certificate in it has expired"));
  // Beside a valid one, an expired CA only warns.
  const TlsSettings mixed{write("mixed-ca.pem", oldCa.certPem() + ca_.certPem()), "", "", ""};
  // The summary comes last, and its count of 2 includes the expired certificate.
  EXPECT_EQ(inspect(mixed).back(),
            std::make_pair(Level::Ok, "mv_tls ca_file " + mixed.CaFile +
                                          ": 2 certificates, trusted instead of the system store"));
}

TEST_F(TlsFiles, ACredentialOfTheUnitIsANoteOutsideItAndAProblemInside) {
  const std::string key = "/run/credentials/quillon.service/quillon-test-absent.key";
  const TlsSettings tls{"", write("client.crt", client_.cert), key, ""};
  EXPECT_THAT(inspect(tls), ::testing::Contains(std::make_pair(
                                Level::Note, "mv_tls key_file " + key +
                                                 " is a credential of the unit, which this check "
                                                 "cannot see outside it")));
  // Same settings, but now the directory of the key is the one given as the unit's own, so absence
  // is a real failure.
  EXPECT_THAT(inspect(tls, "/run/credentials/quillon.service"),
              ::testing::Contains(std::make_pair(
                  Level::Problem, "mv_tls key_file " + key + ": no such file or directory")));
  EXPECT_EQ(TlsLoadProblem(tls), "mv_tls key_file " + key + ": no such file or directory");
}

TEST_F(TlsFiles, WatchSeesAReplacementAtMostOncePerInterval) {
  const std::string cert = write("client.crt", client_.cert);
  const std::string key = write("client.key", client_.key);
  // Both files exist before the watch is built, so its first look has nothing to report.
  TlsFileWatch watch{TlsSettings{"", cert, key, ""}};
  const auto t0 = TlsFileWatch::Clock::now();
  EXPECT_FALSE(watch.changed(t0 + 2s));  // nothing changed

  const Issued renewed = ca_.issue(Use::Client, "quillon", 6);
  testing::WriteFile(dir_ / "new.crt", renewed.cert);
  // A rename within one directory replaces the file in a single step, so the certificate is never
  // seen half written.
  std::filesystem::rename(dir_ / "new.crt", cert);
  // The last look was at t0 + 2s, only 500 ms earlier. This false does not use up the change,
  // which the next call still reports.
  EXPECT_FALSE(watch.changed(t0 + 2500ms));  // looked less than a second ago
  // Exactly one second after the last look is enough. The new certificate does not fit the old key
  // yet, so true means changed, not loadable.
  EXPECT_TRUE(watch.changed(t0 + 3s));
  EXPECT_FALSE(watch.changed(t0 + 4s));  // the change is taken once

  std::filesystem::remove(key);
  // A file that disappears counts as a change, and so does its return below.
  EXPECT_TRUE(watch.changed(t0 + 5s));
  testing::WriteFile(key, renewed.key);
  EXPECT_TRUE(watch.changed(t0 + 6s));
}

}  // namespace
}  // namespace quillon::morvel

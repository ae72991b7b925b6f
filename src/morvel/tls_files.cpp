/*
 * Checks the configured CA, certificate and key files with OpenSSL, and notices when they change
 * on disk. One set of checks serves two uses: a full inspection that lists findings of every
 * level, and a load that skips expiry dates and yields either the bytes of the files or the first
 * problem's text. Both run the same steps over an object that gathers findings and bytes as it
 * goes, so the two agree on what counts as a usable file. The watch stands apart: it never reads
 * contents, but compares what stat says of each path with the look before.
 */
#include "morvel/tls_files.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <expected>
#include <memory>

#include <fmt/format.h>

#include "util/io.hpp"
#include "util/read_file.hpp"
#include "util/releaser.hpp"

namespace quillon::morvel {

namespace {

using SystemClock = std::chrono::system_clock;

constexpr std::string_view kCredentialsRoot = "/run/credentials/";

using util::Releaser;
using Bio = std::unique_ptr<BIO, Releaser<BIO_free>>;
using Certificate = std::unique_ptr<X509, Releaser<X509_free>>;
using PrivateKey = std::unique_ptr<EVP_PKEY, Releaser<EVP_PKEY_free>>;

// The whole file, or the errno that kept it; EFBIG for one far too long for PEM.
std::expected<std::string, int> readFile(const std::string& path) {
  auto text = util::ReadBoundedFile(path, kLongestTlsFile, util::FileKinds::Any);
  if (text) return std::move(*text);
  // EFBIG stands in for the length limit here, so that read() can word it on its own.
  if (text.error().step == util::ReadFailure::Step::Length) return std::unexpected(EFBIG);
  return std::unexpected(text.error().error);
}

// The BIO reads `text` in place without copying it, so `text` must outlive it. The cast to int
// relies on the bound readFile() puts on the length.
Bio memoryBio(const std::string& text) {
  return Bio{BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))};
}

// Every certificate in `pem`, in file order.
std::vector<Certificate> certificates(const std::string& pem) {
  std::vector<Certificate> out;
  const Bio bio = memoryBio(pem);
  while (bio) {
    // Blocks of other kinds are passed over, so a file that holds its key before the certificate
    // works too.
    Certificate cert{PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr)};
    if (!cert) break;
    out.push_back(std::move(cert));
  }
  ERR_clear_error();  // the end of the file reads as an error
  return out;
}

// Never asks for a passphrase (OpenSSL would ask on the terminal); notes that one was wanted.
int noPassphrase(char*, int, int, void* wanted) {
  *static_cast<bool*>(wanted) = true;
  // A negative length makes OpenSSL give up on the key, which then reads as null.
  return -1;
}

// A null `key` with `encrypted` set means a passphrase was wanted; with it unset, no key could be
// read.
struct KeyRead {
  PrivateKey key;
  bool encrypted = false;
};

// The first private key in `pem`; other blocks (a certificate) are passed over.
KeyRead privateKey(const std::string& pem) {
  KeyRead out;
  if (const Bio bio = memoryBio(pem)) {
    out.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, &out.encrypted));
  }
  // OpenSSL's error queue belongs to the thread; an entry left here could be taken for the failure
  // of a later, unrelated call.
  ERR_clear_error();
  return out;
}

std::optional<std::time_t> notAfter(const X509* cert) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return std::nullopt;
  // The certificate's date is in UTC; mktime would shift it by the local zone.
  return ::timegm(&tm);
}

std::string day(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // tm counts years from 1900 and months from 0: 125, 0, 9 becomes "2025-01-09".
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Gathers findings instead of stopping at the first, so that one run tells of the CA file, the
// certificate and the key together. With `loadOnly` no date is judged and the bytes of the files
// that pass are kept. `credentials` is held by reference and must outlive the object.
class Inspection {
 public:
  Inspection(std::time_t now, bool loadOnly, const std::optional<std::string>& credentials)
      : now_(now), loadOnly_(loadOnly), credentials_(credentials) {}

  void caFile(const std::string& path) {
    auto text = read("ca_file", path);
    if (!text) return;
    const auto certs = certificates(*text);
    if (certs.empty())
      return problem(fmt::format("mv_tls ca_file {} holds no PEM certificate", path));
    // The whole text is kept, not just the certificates parsed from it.
    if (loadOnly_) {
      bytes_.Ca = std::move(*text);
      return;
    }
    std::size_t expired = 0;
    // One expired certificate does not spoil a bundle: 1 of 3 gives a warning and then the Ok
    // line, while 3 of 3 give three warnings and a problem. A date that cannot be read counts as
    // not expired.
    for (const Certificate& cert : certs) {
      const auto end = notAfter(cert.get());
      if (end && *end < now_) {
        ++expired;
        add(TlsFinding::Level::Warning,
            fmt::format("mv_tls ca_file {}: a certificate expired on {}", path, day(*end)));
      } else if (end && *end < now_ + soon()) {
        add(TlsFinding::Level::Warning,
            fmt::format("mv_tls ca_file {}: a certificate expires on {}", path, day(*end)));
      }
    }
    if (expired == certs.size())
      return problem(fmt::format("mv_tls ca_file {}: every certificate in it has expired", path));
    add(TlsFinding::Level::Ok,
        fmt::format("mv_tls ca_file {}: {} certificate{}, trusted instead of the system store",
                    path, certs.size(), certs.size() == 1 ? "" : "s"));
  }

  // The key comes from `keyPath`, or from the certificate's file when that is empty.
  void clientCertificate(const std::string& certPath, const std::string& keyPath) {
    // A certificate that fails does not end the check: the key is still read, so that faults in
    // both files are told at once.
    const auto certText = read("cert_file", certPath);
    Certificate cert;
    if (certText) {
      auto certs = certificates(*certText);
      if (certs.empty()) {
        problem(fmt::format("mv_tls cert_file {} holds no PEM certificate", certPath));
      } else {
        // The client's own certificate has to come first in the file; any after it are not matched
        // or judged for expiry.
        cert = std::move(certs.front());
        judgeExpiry(certPath, cert.get());
      }
    }
    const bool ownFile = !keyPath.empty();
    const std::string& keyFrom = ownFile ? keyPath : certPath;
    const char* keyName = ownFile ? "key_file" : "cert_file";
    // With a shared file the text already read is used again, so an unreadable file is reported
    // once, not twice.
    const auto keyText = ownFile ? read("key_file", keyPath) : certText;
    if (!keyText) return;
    const KeyRead loaded = privateKey(*keyText);
    if (!loaded.key) {
      return problem(loaded.encrypted
                         ? fmt::format("mv_tls {} {}: the key is encrypted, and the service has "
                                       "no passphrase to give",
                                       keyName, keyFrom)
                         : fmt::format("mv_tls {} {} holds no PEM private key", keyName, keyFrom));
    }
    // The reason was reported above; without a certificate there is nothing to match the key
    // against.
    if (!cert) return;
    const bool matches = X509_check_private_key(cert.get(), loaded.key.get()) == 1;
    ERR_clear_error();
    if (!matches) {
      return problem(fmt::format("mv_tls {} {}: the key does not match the certificate of {}",
                                 keyName, keyFrom, certPath));
    }
    // Stored only after the match, so the bytes never hold a certificate without its key. With a
    // shared file both are the same text.
    if (loadOnly_) {
      bytes_.Cert = *certText;
      bytes_.Key = *keyText;
    }
    if (!loadOnly_ && ownFile)
      add(TlsFinding::Level::Ok,
          fmt::format("mv_tls key_file {} matches cert_file {}", keyPath, certPath));
  }

  std::vector<TlsFinding> take() { return std::move(findings_); }
  // With loadOnly: what was read of the files that load.
  TlsFileBytes takeBytes() { return std::move(bytes_); }

 private:
  static std::time_t soon() {
    return std::chrono::duration_cast<std::chrono::seconds>(kExpiryWarning).count();
  }

  void judgeExpiry(const std::string& path, const X509* cert) {
    if (loadOnly_) return;
    const auto end = notAfter(cert);
    if (!end) return problem(fmt::format("mv_tls cert_file {}: unreadable expiry date", path));
    if (*end < now_) {
      problem(fmt::format("mv_tls cert_file {}: the certificate expired on {}", path, day(*end)));
    } else if (*end < now_ + soon()) {
      // Whole days, cut: 907200 seconds left are 10.5 days and read "in 10 days".
      add(TlsFinding::Level::Warning,
          fmt::format("mv_tls cert_file {}: the certificate expires on {}, in {} days", path,
                      day(*end), (*end - now_) / (24 * 3600)));
    } else {
      add(TlsFinding::Level::Ok,
          fmt::format("mv_tls cert_file {} valid until {}", path, day(*end)));
    }
  }

  // On nullopt the finding has already been added, so callers just return.
  std::optional<std::string> read(const char* key, const std::string& path) {
    auto text = readFile(path);
    if (text) return std::move(*text);
    if (isUnseenCredential(path, text.error())) {
      add(TlsFinding::Level::Note,
          fmt::format("mv_tls {} {} is a credential of the unit, which this check cannot see "
                      "outside it",
                      key, path));
    } else if (text.error() == EFBIG) {
      problem(fmt::format("mv_tls {} {}: longer than {} MiB, no PEM file", key, path,
                          kLongestTlsFile / (1024 * 1024)));
    } else {
      problem(fmt::format("mv_tls {} {}: {}", key, path, util::ErrnoText(text.error())));
    }
    return std::nullopt;
  }

  // A full inspection may run outside the unit, where its credentials are missing or closed to it;
  // that is a note, not a problem. A load needs the bytes, so there the same error stays a
  // problem. The "/" added to the directory keeps "/run/credentials/a.service2/key" from passing
  // as part of "/run/credentials/a.service".
  bool isUnseenCredential(const std::string& path, int error) const {
    if (loadOnly_ || !path.starts_with(kCredentialsRoot)) return false;
    if (error != ENOENT && error != EACCES && error != ENOTDIR) return false;
    // Inside the unit its own credentials are there to be read.
    return !credentials_ || !path.starts_with(*credentials_ + "/");
  }

  void problem(std::string text) { add(TlsFinding::Level::Problem, std::move(text)); }
  void add(TlsFinding::Level level, std::string text) {
    findings_.push_back({level, std::move(text)});
  }

  std::time_t now_;
  bool loadOnly_;
  const std::optional<std::string>& credentials_;
  std::vector<TlsFinding> findings_;
  TlsFileBytes bytes_;
};

// An empty path means the setting is not in use; a key file is looked at only along with a
// certificate file.
void inspect(Inspection& inspection, const TlsSettings& settings) {
  if (!settings.CaFile.empty()) inspection.caFile(settings.CaFile);
  if (!settings.CertFile.empty()) inspection.clientCertificate(settings.CertFile, settings.KeyFile);
}

}  // namespace

// look() reads `paths_`, so `paths_` must be declared before `seen_` in the class.
TlsFileWatch::TlsFileWatch(const TlsSettings& settings)
    : paths_{settings.CaFile, settings.CertFile, settings.KeyFile},
      seen_(look()),
      lastLook_(Clock::now()) {}

// Between looks, at least kInterval apart, it answers false without touching the disk. A change is
// reported once, since what was found becomes the new `seen_`.
bool TlsFileWatch::changed(Clock::time_point now) {
  if (now - lastLook_ < kInterval) return false;
  lastLook_ = now;
  const auto current = look();
  if (current == seen_) return false;
  seen_ = current;
  return true;
}

// A file renamed into place shows by its inode, one rewritten in place by its size or modification
// time. A failed stat keeps its errno, so a file that vanishes or comes back is a change too. An
// empty path keeps the default Identity and never differs.
std::array<TlsFileWatch::Identity, 3> TlsFileWatch::look() const {
  std::array<Identity, 3> out{};
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    if (paths_[i].empty()) continue;
    struct stat info {};
    if (::stat(paths_[i].c_str(), &info) != 0) {
      out[i].error = errno;
      continue;
    }
    out[i] = {
        info.st_dev, info.st_ino, info.st_size,
        std::chrono::seconds{info.st_mtim.tv_sec} + std::chrono::nanoseconds{info.st_mtim.tv_nsec},
        0};
  }
  return out;
}

std::vector<TlsFinding> InspectTlsFiles(const TlsSettings& settings, SystemClock::time_point now,
                                        const std::optional<std::string>& credentialsDirectory) {
  Inspection inspection{SystemClock::to_time_t(now), false, credentialsDirectory};
  inspect(inspection, settings);
  return inspection.take();
}

std::expected<TlsFileBytes, std::string> LoadTlsFiles(const TlsSettings& settings) {
  // A named object, because Inspection keeps a reference to it.
  const std::optional<std::string> noCredentials;
  // The time 0 is never compared with anything, as a load judges no expiry.
  Inspection inspection{0, true, noCredentials};
  inspect(inspection, settings);
  for (TlsFinding& finding : inspection.take()) {
    if (finding.level == TlsFinding::Level::Problem)
      return std::unexpected(std::move(finding.text));
  }
  return inspection.takeBytes();
}

// Does a full load and drops the bytes, so its answer is that of LoadTlsFiles() at this moment.
std::optional<std::string> TlsLoadProblem(const TlsSettings& settings) {
  auto loaded = LoadTlsFiles(settings);
  if (loaded) return std::nullopt;
  return std::move(loaded.error());
}

}  // namespace quillon::morvel

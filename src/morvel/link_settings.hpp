#pragma once
// How the sender reaches the back end beyond its URL: TLS files, the body's
// encoding and extra request headers. All empty is a plain request as ever.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::morvel {

struct TlsSettings {
  std::string CaFile;      // ca_file: trusted instead of the system store; empty keeps the store
  std::string CertFile;    // cert_file: client certificate (PEM)
  std::string KeyFile;     // key_file: its private key (PEM); empty: in the certificate's file
  std::string MinVersion;  // min_tls_version: "1.2" or "1.3"; empty leaves libcurl's default
};

enum class ContentEncoding : std::uint8_t { Identity, Gzip };

struct RequestHeader {
  std::string Name;
  std::string Value;  // never shown: it may be a token
};

struct LinkSettings {
  TlsSettings Tls;
  ContentEncoding Encoding = ContentEncoding::Identity;
  std::vector<RequestHeader> Headers;
};

// "identity" or "gzip"; nullopt for anything else.
std::optional<ContentEncoding> ParseContentEncoding(std::string_view text);

// Why `version` cannot be a lowest TLS version; nullopt for "1.2" and "1.3".
std::optional<std::string> MinTlsVersionProblem(std::string_view version);

// Far above any token a back end hands out, yet well inside the header
// room of common servers (8 KiB in all).
inline constexpr std::size_t kLongestHeaderName = 256;
inline constexpr std::size_t kLongestHeaderValue = 4096;

// Why the header cannot be sent, in words that never hold its value; nullopt
// when it can. The name must be an HTTP token the service does not set
// itself; the value may hold no control character but the tab. Both within
// their bound above.
std::optional<std::string> HeaderProblem(const RequestHeader& header);

// Header names ignore ASCII case.
bool SameHeaderName(std::string_view a, std::string_view b);

}  // namespace quillon::morvel

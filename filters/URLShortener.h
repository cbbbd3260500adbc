#pragma once
// URLShortener: turns a long URL into a short one through a URL-shortening
// web service. The URL is posted as a form to the service's "/api/shorten"
// endpoint and the short URL is read from the member "short_url" of its
// JSON reply. The reply is outside input: only an http or https URL
// without control bytes or blanks is ever used, and the request ends
// within `ServiceTimeout`, so that delivery never waits on the service
// beyond it.

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

namespace URLShortener {

/// The service's address: scheme, host and optional port
/// ("https://short.example.net:8443"); "/api/shorten" is appended. A value
/// without a scheme is taken as "http://" + value. Empty: no service, every
/// call fails (and so answers as a failed call does).
extern std::string ServiceURL;
/// The whole request ends within this many milliseconds.
inline std::atomic<int> ServiceTimeout{10000};
/// Longest short URL accepted from the service.
inline constexpr std::size_t MaxShortURL = 2048;

/// `Google_ShortenURL` with the same arguments.
std::string ShortenURL(std::string_view URL, bool BlankIfError = false);
/// The short URL the service gives for URL; on any failure (no service,
/// an error status, a reply that is not JSON, has no usable "short_url")
/// an empty text with BlankIfError, else URL unchanged.
std::string Google_ShortenURL(std::string_view URL, bool BlankIfError = false);

/// The request body for URL: "url=" + URL percent-encoded +
/// "&security_token".
std::string ShortenRequestBody(std::string_view URL);
/// The short URL of a service reply: the member "short_url" when Reply is a
/// JSON object whose member is a string holding an http or https URL of at
/// most `MaxShortURL` bytes without bytes below 33 or 127; else empty.
/// Never raises.
std::string ReadShortenReply(std::string_view Reply);
/// The endpoint's full URL from `ServiceURL`; empty when none is set.
std::string ServiceEndpoint();

}  // namespace URLShortener

/*
 * Asks a web service for a short form of a URL and falls back to the long URL or an empty text, as
 * the caller chooses. Google_ShortenURL builds the endpoint from ServiceURL, posts the encoded
 * form and hands the reply to ReadShortenReply, which returns a string just when UsableURL accepts
 * it. An empty string stands for failure between these steps.
 */
#include "filters/URLShortener.h"

#include <nlohmann/json.hpp>

#include "Components/Lib/MimeUnit.h"
#include "core/HTTPUnit.h"

namespace URLShortener {

std::string ServiceURL;

namespace {

// Prefix has to be lower case, because the folding is applied to S alone.
bool StartsNoCase(std::string_view S, std::string_view Prefix) {
  if (S.size() < Prefix.size()) return false;
  for (std::size_t i = 0; i < Prefix.size(); ++i) {
    char c = S[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != Prefix[i]) return false;
  }
  return true;
}

/// An http or https URL with a host, and no control byte or blank.
bool UsableURL(std::string_view U) {
  if (U.empty() || U.size() > MaxShortURL) return false;
  for (const char c : U) {
    // Without the cast, bytes above 127 would be negative where char is signed and be refused as
    // control bytes.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 32 || b == 127) return false;
  }
  std::size_t Rest;
  if (StartsNoCase(U, "http://"))
    Rest = 7;
  else if (StartsNoCase(U, "https://"))
    Rest = 8;
  else
    return false;
  return Rest < U.size() && U[Rest] != '/' && U[Rest] != '?' && U[Rest] != '#';
}

}  // namespace

std::string ShortenRequestBody(std::string_view URL) {
  return "url=" + std::string(MimeUnit::URLEncode(URL)) + "&security_token";
}

std::string ServiceEndpoint() {
  std::string Base = ServiceURL;
  while (!Base.empty() && Base.back() == '/') Base.pop_back();
  if (Base.empty()) return {};
  if (Base.find("://") == std::string::npos) Base = "http://" + Base;
  return Base + "/api/shorten";
}

std::string ReadShortenReply(std::string_view Reply) {
  try {
    if (Reply.empty()) return {};
    // The last argument turns parse exceptions off, so bad JSON comes back as a discarded value.
    const nlohmann::json J = nlohmann::json::parse(Reply.begin(), Reply.end(), nullptr, false);
    if (J.is_discarded() || !J.is_object()) return {};
    const auto It = J.find("short_url");
    if (It == J.end() || !It->is_string()) return {};
    const std::string& S = It->get_ref<const std::string&>();
    return UsableURL(S) ? S : std::string();
  } catch (...) {
    return {};
  }
}

std::string Google_ShortenURL(std::string_view URL, bool BlankIfError) {
  std::string Result;
  try {
    const std::string Endpoint = ServiceEndpoint();
    if (!Endpoint.empty()) {
      const std::string Body = ShortenRequestBody(URL);
      // The length counts Body alone, without the "POST\r\n" put before it in the call below.
      const std::string Header = "Content-Length:" + std::to_string(Body.size()) +
                                 "\r\nContent-Type: application/x-www-form-urlencoded;charset=utf-8\r\n";
      std::string Reply;
      const int Timeout = ServiceTimeout.load() > 0 ? ServiceTimeout.load() : 10000;
      if (HTTPUnit::DownloadURLContent(Endpoint, false, "POST\r\n" + Body, Reply, Header, 0, {}, nullptr, true,
                                       nullptr, false, Timeout))
        Result = ReadShortenReply(Reply);
    }
  } catch (...) {
    Result.clear();
  }
  if (Result.empty() && !BlankIfError) Result = std::string(URL);
  return Result;
}

std::string ShortenURL(std::string_view URL, bool BlankIfError) { return Google_ShortenURL(URL, BlankIfError); }

}  // namespace URLShortener

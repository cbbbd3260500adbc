#pragma once
// Shared pieces of the fuzz targets that build a MIME message of parts the
// input describes and check what a rewrite of the message keeps: the
// parts, their names and contents as the input may give them, and the
// message text.

#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "filters/AntiVirusUnit.h"
#include "fuzz/FuzzValues.h"

/// One part of the message.
struct TFuzzPart {
  int Encoding;  // 0 base64, 1 quoted-printable, 2 7bit, 3 8bit
  bool ByName, Nested;
  int NameForm;  // 0 quoted, 1 RFC 2047, 2 RFC 2231, 3 RFC 2231 continued
  std::string Name, Content;
  /// Empty for an attachment; else the part is a text body of this type
  /// ("text/plain", "text/html") and Charset, without a name.
  std::string TextType, Charset;
};

/// The part a record describes: a byte of flags (bits 0-1 the transfer
/// encoding, bit 2 the name as a Content-Type name rather than a
/// Content-Disposition filename, bit 3 inside the nested multipart, bits
/// 4-5 how the name is written: quoted, an RFC 2047 word of UTF-8, RFC 2231
/// UTF-8, or RFC 2231 in two continuations), the name, 0x1E, the content.
/// False when the record is not one.
inline bool FuzzPartOf(std::string_view Rec, TFuzzPart& P) {
  if (Rec.size() < 2) return false;
  const unsigned Flags = static_cast<unsigned char>(Rec[0]);
  const std::vector<std::string_view> Fields = FuzzParts(Rec.substr(1));
  if (Fields.size() != 2) return false;
  P = TFuzzPart{static_cast<int>(Flags & 3), (Flags & 4) != 0, (Flags & 8) != 0, static_cast<int>(Flags >> 4 & 3),
                std::string(Fields[0]), std::string(Fields[1]), {}, {}};
  return true;
}

/// A name the extraction writes as it stands: printable ASCII without the
/// bytes the file-name filter drops or that a header parameter cannot hold
/// unquoted, neither "." nor "..".
inline bool FuzzUsableName(std::string_view N, bool Encoded) {
  if (N.empty() || N.size() > 64 || N == "." || N == ".." || N.front() == ' ' || N.back() == ' ') return false;
  if (Encoded ? !StringUnit::IsValidUTF8(N) : N.find_first_of("\"'*/:<>?\\|;=()%") != std::string_view::npos)
    return false;
  for (char C : N) {
    const unsigned char B = static_cast<unsigned char>(C);
    if (B < 32 || B == 127 || (!Encoded && B > 126)) return false;
  }
  return AntiVirusUnit::FilterLocalFileName(N) == N;
}

/// The name parameter of a part as the input chose to write it.
inline std::string FuzzNameParameter(std::string_view Key, const TFuzzPart& P) {
  switch (P.NameForm) {
    case 1:
      return std::string(Key) + "=\"=?utf-8?B?" + Base64::Base64Encode(P.Name) + "?=\"";
    case 2:
      return std::string(Key) + "*=utf-8''" + MimeUnit::URLEncode(P.Name);
    case 3: {
      // (Cut between characters: each continuation is decoded alone by
      // some readers.)
      std::size_t Half = P.Name.size() / 2;
      while (Half > 0 && (static_cast<unsigned char>(P.Name[Half]) & 0xC0) == 0x80) --Half;
      return std::string(Key) + "*0*=utf-8''" + MimeUnit::URLEncode(P.Name.substr(0, Half)) + ";\r\n " +
             std::string(Key) + "*1*=" + MimeUnit::URLEncode(P.Name.substr(Half));
    }
    default:
      return std::string(Key) + "=\"" + P.Name + "\"";
  }
}

/// Content a 7bit or 8bit part can carry as it stands: whole CR LF lines,
/// none of them a boundary line or too long, and no bare CR or LF (the
/// extraction writes a part's lines with CR LF).
inline bool FuzzUsableLines(std::string_view C, bool EightBit) {
  if (C.size() < 2 || C.substr(C.size() - 2) != "\r\n") return false;
  for (std::string_view Line : FuzzSplit(C.substr(0, C.size() - 2), '\n')) {
    if (!Line.empty() && Line.back() == '\r') Line.remove_suffix(1);
    if (Line.size() > 900 || Line.substr(0, 2) == "--") return false;
    for (char Ch : Line) {
      const unsigned char B = static_cast<unsigned char>(Ch);
      if (B == '\r' || B == '\n' || B == 0 || (!EightBit && B >= 128)) return false;
    }
  }
  for (std::size_t I = 0; I < C.size(); ++I)
    if (C[I] == '\n' && (I == 0 || C[I - 1] != '\r')) return false;
  return true;
}

inline std::string FuzzPartText(const TFuzzPart& P) {
  static const char* const kEncodings[] = {"base64", "quoted-printable", "7bit", "8bit"};
  const bool Text = !P.TextType.empty();
  std::string T = "Content-Type: " + (Text ? P.TextType + "; charset=" + P.Charset : "application/octet-stream");
  if (P.ByName && !Text) T += "; " + FuzzNameParameter("name", P);
  T += "\r\nContent-Transfer-Encoding: " + std::string(kEncodings[P.Encoding]) + "\r\n";
  if (!P.ByName && !Text) T += "Content-Disposition: attachment; " + FuzzNameParameter("filename", P) + "\r\n";
  T += "\r\n";
  if (P.Encoding == 0) {
    const std::string B = Base64::Base64Encode(P.Content);
    for (std::size_t I = 0; I < B.size(); I += 76) T += B.substr(I, 76) + "\r\n";
  } else if (P.Encoding == 1) {
    T += FuzzQuoted(P.Content, false, 76) + "\r\n";
  } else {
    T += P.Content;
  }
  return T;
}

/// The boundaries of the message and of its nested multipart.
inline constexpr std::string_view kFuzzBoundary = "=_outer_7Hq2", kFuzzInner = "=_inner_K3p9";

/// A multipart/mixed message of a first text/plain body (Body, when not
/// empty) and the parts, those marked Nested in a multipart/alternative,
/// as a message file holds it.
inline std::string FuzzMessage(const std::vector<TFuzzPart>& Parts, std::string_view Body) {
  std::string M = "From: Anna <anna@example.org>\r\nTo: bo@example.org\r\nSubject: files\r\n"
                  "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" +
                  std::string(kFuzzBoundary) + "\"\r\n\r\nThis is a multi-part message in MIME format.\r\n";
  if (!Body.empty())
    M += "\r\n--" + std::string(kFuzzBoundary) + "\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n" +
         std::string(Body) + "\r\n";
  bool Inner = false;
  for (const TFuzzPart& P : Parts) {
    if (P.Nested && !Inner) {
      M += "\r\n--" + std::string(kFuzzBoundary) + "\r\nContent-Type: multipart/alternative; boundary=\"" +
           std::string(kFuzzInner) + "\"\r\n";
      Inner = true;
    } else if (!P.Nested && Inner) {
      M += "\r\n--" + std::string(kFuzzInner) + "--\r\n";
      Inner = false;
    }
    M += "\r\n--" + std::string(Inner ? kFuzzInner : kFuzzBoundary) + "\r\n" + FuzzPartText(P);
  }
  if (Inner) M += "\r\n--" + std::string(kFuzzInner) + "--\r\n";
  M += "\r\n--" + std::string(kFuzzBoundary) + "--\r\n";
  // As the server stores a message: a line's first "." gets a second one.
  std::string Stored;
  Stored.reserve(M.size());
  for (std::size_t I = 0; I < M.size(); ++I) {
    if (M[I] == '.' && (I == 0 || M[I - 1] == '\n')) Stored += '.';
    Stored += M[I];
  }
  return Stored;
}


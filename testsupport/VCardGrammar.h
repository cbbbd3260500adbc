/*
 * Checks one vCard text and returns its faults as readable strings, an empty list meaning none
 * were found. VCardGrammarFaults first undoes the folding and gathers logical lines, then takes
 * the version from them, since nearly every later rule depends on it. It then walks the lines
 * between the first and the last: name, parameters through ReadParams, then the value through the
 * small checkers in the inner namespace. Those checkers keep no state beyond constant tables and
 * answer with a bool or a fault text that is empty on success. Checking goes on after most faults,
 * so one text can yield several.
 */
#pragma once
// A strict checker of vCard text for the tests, written from the ABNF of
// vCard 4.0 (RFC 6350, with RFC 6868 parameter escapes) and vCard 3.0
// (RFC 2426 over the directory profile of RFC 2425): line ends and
// folding, content-line syntax, parameter syntax per version, the
// properties each version has, escapes of text values, URIs, binary
// values, dates and the version-specific forms (no quoted-printable, no
// character sets and no bare parameters in 3.0 or 4.0). It knows nothing
// of this system's own writer: what it answers is what a strict reader of
// the version would refuse.

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

namespace vcardgrammar {

// Plain ASCII ranges, so the answer depends on no locale, and a UTF-8 byte that is negative as a
// char is simply not a letter.
inline bool Alpha(char C) { return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z'); }
inline bool Digit(char C) { return C >= '0' && C <= '9'; }
// Changes only a to z; other bytes, UTF-8 included, stay as they are. Names pass through here
// before they are compared, as the tables hold upper case only.
inline std::string Upper(std::string_view S) {
  std::string R(S);
  for (char& C : R)
    if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 32);
  return R;
}
/// iana-token / x-name: 1*(ALPHA / DIGIT / "-").
inline bool Token(std::string_view S) {
  // Without this the loop would accept an empty string, so that "TYPE=" would pass.
  if (S.empty()) return false;
  for (char C : S)
    if (!Alpha(C) && !Digit(C) && C != '-') return false;
  return true;
}
// The empty string is refused too; the date, PREF and GEO checks rely on that.
inline bool AllDigits(std::string_view S) {
  if (S.empty()) return false;
  for (char C : S)
    if (!Digit(C)) return false;
  return true;
}
/// Well-formed UTF-8 (both versions' NON-ASCII).
inline bool ValidUTF8(std::string_view S) {
  for (std::size_t I = 0; I < S.size();) {
    const unsigned char C = static_cast<unsigned char>(S[I]);
    // N is the number of continuation bytes the lead byte promises, or -1 for a byte that cannot
    // lead. 0xC3 gives 1, 0xE2 gives 2 and 0xF0 gives 3; a stray 0x80 gives -1, as do 0xC0 and
    // 0xC1, which could only start overlong forms.
    const int N = C < 0x80 ? 0 : (C >> 5) == 6 && C >= 0xC2 ? 1 : (C >> 4) == 14 ? 2 : (C >> 3) == 30 && C <= 0xF4 ? 3 : -1;
    // Refuses a sequence cut off by the end of the text before the loop below reads past it: a
    // lone 0xC3 has I + N = 1 and a size of 1.
    if (N < 0 || I + static_cast<std::size_t>(N) >= S.size() + (N == 0 ? 1 : 0)) return false;
    // Each continuation byte must have the bits 10xxxxxx.
    for (int K = 1; K <= N; ++K)
      if ((static_cast<unsigned char>(S[I + K]) & 0xC0) != 0x80) return false;
    I += static_cast<std::size_t>(N) + 1;
  }
  return true;
}

// Names allowed in 3.0, in upper case. The views point at string literals, so the set can live as
// long as the program.
inline const std::set<std::string_view>& Properties30() {
  // RFC 2426, the directory profile's own (RFC 2425), FBURL/CALADRURI/
  // CALURI (RFC 2739) and IMPP (RFC 4770).
  static const std::set<std::string_view> S = {
      "BEGIN", "END", "VERSION", "PROFILE", "NAME", "SOURCE", "FN", "N", "NICKNAME", "PHOTO", "BDAY", "ADR",
      "LABEL", "TEL", "EMAIL", "MAILER", "TZ", "GEO", "TITLE", "ROLE", "LOGO", "AGENT", "ORG", "CATEGORIES",
      "NOTE", "PRODID", "REV", "SORT-STRING", "SOUND", "UID", "URL", "CLASS", "KEY", "FBURL", "CALADRURI",
      "CALURI", "IMPP"};
  return S;
}
// The same kind of table for 4.0. A name missing here but present in the 3.0 table gets a more
// precise fault text, so a change to one table can alter the messages for the other version.
inline const std::set<std::string_view>& Properties40() {
  // RFC 6350 and the properties registered for 4.0 since (RFC 6474, 6715,
  // 8605, 9554).
  static const std::set<std::string_view> S = {
      "BEGIN", "END", "VERSION", "SOURCE", "KIND", "XML", "FN", "N", "NICKNAME", "PHOTO", "BDAY",
      "ANNIVERSARY", "GENDER", "ADR", "TEL", "EMAIL", "IMPP", "LANG", "TZ", "GEO", "TITLE", "ROLE", "LOGO",
      "ORG", "MEMBER", "RELATED", "CATEGORIES", "NOTE", "PRODID", "REV", "SOUND", "UID", "CLIENTPIDMAP", "URL",
      "KEY", "FBURL", "CALADRURI", "CALURI", "BIRTHPLACE", "DEATHPLACE", "DEATHDATE", "EXPERTISE", "HOBBY",
      "INTEREST", "ORG-DIRECTORY", "CONTACT-URI", "CREATED", "GRAMGENDER", "LANGUAGE", "PRONOUNS",
      "SOCIALPROFILE", "JSPROP"};
  return S;
}

// One parameter as ReadParams leaves it: the name in upper case, the values in their own case.
// Values holds at least one entry, perhaps an empty one.
struct TParam {
  std::string Name;
  std::vector<std::string> Values;  // unquoted
};

/// Splits the parameters of a content line; false on a syntax fault (the
/// reason in Why). Pos is after the name; on success it is after the ':'.
inline bool ReadParams(std::string_view L, std::size_t& Pos, std::vector<TParam>& Params, std::string& Why) {
  // One round per parameter. In ";TYPE=work,voice;PREF=1:" the first round stores TYPE with two
  // values, the second PREF with one, and Pos ends after the colon.
  while (Pos < L.size() && L[Pos] == ';') {
    ++Pos;
    std::size_t Start = Pos;
    while (Pos < L.size() && (Alpha(L[Pos]) || Digit(L[Pos]) || L[Pos] == '-')) ++Pos;
    TParam P;
    P.Name = Upper(L.substr(Start, Pos - Start));
    if (P.Name.empty()) {
      Why = "parameter without a name";
      return false;
    }
    if (Pos >= L.size() || L[Pos] != '=') {
      Why = "bare parameter " + P.Name + " (vCard 2.1 syntax)";
      return false;
    }
    ++Pos;
    // One round per value; a comma asks for another, anything else ends the parameter.
    for (;;) {
      std::string V;
      // Inside quotes a comma, semicolon or colon is plain data, so only the closing quote ends
      // the value. The quotes themselves are not stored.
      if (Pos < L.size() && L[Pos] == '"') {
        ++Pos;
        while (Pos < L.size() && L[Pos] != '"') {
          // As unsigned, since a UTF-8 byte in a signed char would be negative and count as a
          // control character.
          const unsigned char C = static_cast<unsigned char>(L[Pos]);
          if (C < 0x20 && C != '\t') {
            Why = "control character in parameter " + P.Name;
            return false;
          }
          V += L[Pos++];
        }
        // The line ended before the closing quote; this must be known before Pos steps over it.
        if (Pos >= L.size()) {
          Why = "unclosed quote in parameter " + P.Name;
          return false;
        }
        ++Pos;
      } else {
        while (Pos < L.size() && L[Pos] != ',' && L[Pos] != ';' && L[Pos] != ':') {
          const unsigned char C = static_cast<unsigned char>(L[Pos]);
          // A quote may only open a value, so one in the middle, as in a"b, is refused.
          if ((C < 0x20 && C != '\t') || C == '"') {
            Why = "character not allowed in parameter " + P.Name;
            return false;
          }
          V += L[Pos++];
        }
      }
      P.Values.push_back(V);
      if (Pos < L.size() && L[Pos] == ',') {
        ++Pos;
        continue;
      }
      break;
    }
    Params.push_back(std::move(P));
  }
  // Also catches text after a closing quote: in ;TYPE="a"b: the value ends at the quote, and the b
  // is neither a separator nor the colon.
  if (Pos >= L.size() || L[Pos] != ':') {
    Why = "no ':' after the name and parameters";
    return false;
  }
  ++Pos;
  return true;
}

/// Text value escapes: a backslash escapes only "\\", ",", ";" and n/N;
/// a bare ';' only separates components of a structured value, a bare ','
/// only items of a list.
inline std::string TextFault(std::string_view V, bool Structured, bool List) {
  for (std::size_t I = 0; I < V.size(); ++I) {
    const char C = V[I];
    // The character after the backslash is consumed here, so an escaped separator never reaches
    // the tests for bare ones: "a\;b" passes, while "a;b" is a fault unless Structured is set.
    if (C == '\\') {
      // Must come before V[++I], which would otherwise read past the end.
      if (I + 1 >= V.size()) return "backslash at the end of a text value";
      const char N = V[++I];
      if (N != '\\' && N != ',' && N != ';' && N != 'n' && N != 'N')
        return std::string("escape \\") + N + " is not one of a text value";
    } else if (C == ';' && !Structured) {
      return "unescaped ';' in a text value";
    } else if (C == ',' && !List) {
      return "unescaped ',' in a text value";
    }
  }
  return {};
}

/// A URI (RFC 3986): a scheme, then only characters a URI may hold.
inline std::string URIFault(std::string_view V) {
  std::size_t I = 0;
  while (I < V.size() && (Alpha(V[I]) || (I > 0 && (Digit(V[I]) || V[I] == '+' || V[I] == '-' || V[I] == '.'))))
    ++I;
  if (I == 0 || I >= V.size() || V[I] != ':') return "not a URI (no scheme)";
  static const std::string_view Allowed = "-._~:/?#[]@!$&'()*+,;=%";
  // Bytes from 0x80 up are let through here; the UTF-8 check covers the text as a whole.
  for (char C : V)
    if (!Alpha(C) && !Digit(C) && Allowed.find(C) == std::string_view::npos && static_cast<unsigned char>(C) < 0x80)
      return std::string("character '") + C + "' not allowed in a URI";
  return {};
}

// Looks at the alphabet only. Folding is already undone when a value gets here, so a blank in it
// is a fault.
inline std::string Base64Fault(std::string_view V) {
  for (char C : V)
    if (!Alpha(C) && !Digit(C) && C != '+' && C != '/' && C != '=') return "not base64";
  return {};
}

/// 3.0 (RFC 2425): date = 4DIGIT ["-"] 2DIGIT ["-"] 2DIGIT; time = 2DIGIT
/// [":"] 2DIGIT [":"] 2DIGIT [fraction] [zone].
inline bool Date30(std::string_view V) {
  // Takes two digits and moves P past them; on failure P stays put. It never moves P beyond the
  // end, which makes the later tests against V.size() sufficient.
  auto Two = [&](std::size_t& P) {
    if (P + 2 > V.size() || !Digit(V[P]) || !Digit(V[P + 1])) return false;
    P += 2;
    return true;
  };
  std::size_t P = 4;
  // The minimum of 8, the length of "19960415", also makes reading V[4] below valid.
  if (V.size() < 8 || !AllDigits(V.substr(0, 4))) return false;
  // Each hyphen is optional on its own. "1996-04-15T10:30:00Z" moves P through 4, 7, 10 and 19,
  // where the Z must be the last character.
  if (V[P] == '-') ++P;
  if (!Two(P)) return false;
  if (P < V.size() && V[P] == '-') ++P;
  if (!Two(P)) return false;
  if (P == V.size()) return true;
  if (V[P] != 'T') return false;
  ++P;
  if (!Two(P)) return false;
  // Minutes, then seconds; both are required once there is a time.
  for (int K = 0; K < 2; ++K) {
    if (P < V.size() && V[P] == ':') ++P;
    if (!Two(P)) return false;
  }
  if (P < V.size() && (V[P] == ',' || V[P] == '.')) {
    ++P;
    while (P < V.size() && Digit(V[P])) ++P;
  }
  if (P == V.size()) return true;
  if (V[P] == 'Z') return P + 1 == V.size();
  if (V[P] != '+' && V[P] != '-') return false;
  ++P;
  if (!Two(P)) return false;
  if (P < V.size() && V[P] == ':') ++P;
  // The zone's minutes are required here, unlike in Date40: "-05:00" and "-0500" pass, "-05" does
  // not.
  return Two(P) && P == V.size();
}

/// 4.0 (RFC 6350 4.3): date-and-or-time in the basic form.
inline bool Date40(std::string_view V, bool TimestampOnly) {
  // The lambdas below share P by reference and each continues where the last one stopped, so the
  // order of their calls is the grammar.
  std::size_t P = 0;
  auto Digits = [&](std::size_t N) {
    if (P + N > V.size() || !AllDigits(V.substr(P, N))) return false;
    P += N;
    return true;
  };
  auto Zone = [&]() {
    // Zone is the last step of a time: it succeeds only if nothing is left after it. No zone, "Z",
    // "+01" and "+0100" all pass.
    if (P == V.size()) return true;
    if (V[P] == 'Z') return ++P == V.size();
    if (V[P] != '+' && V[P] != '-') return false;
    ++P;
    if (!Digits(2)) return false;
    if (P < V.size()) return Digits(2) && P == V.size();
    return true;
  };
  auto Time = [&]() {  // hour [minute [second]] [zone] / "-" minute ... / "--" second
    // A leading hyphen stands for a left-out hour and a second one for a left-out minute: "T-2200"
    // is minute and second, "T--00" a second alone.
    if (P < V.size() && V[P] == '-') {
      ++P;
      if (P < V.size() && V[P] == '-') {
        ++P;
        return Digits(2) && Zone();
      }
      if (!Digits(2)) return false;
      if (P < V.size() && Digit(V[P]) && !Digits(2)) return false;
      return Zone();
    }
    if (!Digits(2)) return false;
    // A digit here commits to a full pair, so "T1022" passes and "T102" fails instead of leaving a
    // digit over.
    if (P < V.size() && Digit(V[P])) {
      if (!Digits(2)) return false;
      if (P < V.size() && Digit(V[P]) && !Digits(2)) return false;
    }
    return Zone();
  };
  if (V.empty()) return false;
  // A time without a date, which a full time stamp may not be.
  if (V[0] == 'T') {
    if (TimestampOnly) return false;
    ++P;
    return Time();
  }
  // date
  if (V.substr(0, 2) == "--") {
    // Dates without a year: "--0412" is month and day, "--04" a month, "---12" a day.
    if (TimestampOnly) return false;
    P = 2;
    if (P < V.size() && V[P] == '-') {
      ++P;
      if (!Digits(2)) return false;
    } else {
      if (!Digits(2)) return false;
      if (P < V.size() && Digit(V[P]) && !Digits(2)) return false;
    }
  } else {
    if (!Digits(4)) return false;
    if (P < V.size() && V[P] == '-') {
      ++P;
      // Year and month, as "1985-04", must end here; this also refuses the extended form
      // "1985-04-12".
      return !TimestampOnly && Digits(2) && P == V.size();
    }
    if (P == V.size()) return !TimestampOnly;
    // After the year alone has been dealt with, month and day come together: "1985" and "19850412"
    // pass, "198504" does not.
    if (!Digits(4)) return false;
  }
  if (P == V.size()) return !TimestampOnly;
  if (V[P] != 'T') return false;
  ++P;
  // A time stamp needs hour, minute and second in full, as in "19850412T102200Z"; the zone may be
  // absent.
  if (TimestampOnly) return Digits(6) && Zone();
  return Time();
}

}  // namespace vcardgrammar

/// The faults of one vCard text (BEGIN:VCARD .. END:VCARD) against the
/// grammar of the version it declares (3.0 or 4.0); empty when it
/// conforms. Each fault names the line.
inline std::vector<std::string> VCardGrammarFaults(std::string_view Text) {
  using namespace vcardgrammar;
  std::vector<std::string> Faults;
  // Physical lines: CR LF after each, folded lines begin with one blank.
  std::vector<std::string> Lines;
  std::size_t Pos = 0;
  while (Pos < Text.size()) {
    const std::size_t LF = Text.find('\n', Pos);
    if (LF == std::string_view::npos) {
      // The unfinished rest is not added to Lines, so a missing line end after END:VCARD normally
      // brings the framing fault as well.
      Faults.push_back("text does not end with CR LF");
      break;
    }
    // LF == Pos is tested first: the character before would belong to the previous line, or lie
    // before the text. The line is still used after the fault, so its content gets checked too.
    if (LF == Pos || Text[LF - 1] != '\r') Faults.push_back("line without CR LF: " + std::string(Text.substr(Pos, 60)));
    std::string_view Physical = Text.substr(Pos, LF - Pos);
    if (!Physical.empty() && Physical.back() == '\r') Physical.remove_suffix(1);
    if (Physical.find('\r') != std::string_view::npos) Faults.push_back("lone CR inside a line");
    if (Physical.empty()) Faults.push_back("empty line");
    else if (Physical[0] == ' ' || Physical[0] == '\t') {
      // Only the one folding blank is dropped: "NOTE:ab" followed by " cd" becomes "NOTE:abcd",
      // and a second blank would be content.
      if (Lines.empty()) Faults.push_back("text begins with a folded line");
      else Lines.back().append(Physical.substr(1));
    } else {
      Lines.emplace_back(Physical);
    }
    Pos = LF + 1;
  }
  // Run on the raw text, not on the unfolded lines, so a fold that splits a multi-byte character
  // is a fault as well.
  if (!ValidUTF8(Text)) Faults.push_back("text is not UTF-8");
  // The size test comes first: it makes front() and back() valid here and Lines[1] valid below.
  if (Lines.size() < 3 || Upper(Lines.front()) != "BEGIN:VCARD" || Upper(Lines.back()) != "END:VCARD") {
    Faults.push_back("not framed by BEGIN:VCARD and END:VCARD");
    return Faults;
  }
  std::string Version;
  // With several VERSION lines the last one decides the rules; the count at the end reports the
  // duplicates.
  for (const std::string& L : Lines)
    if (Upper(L.substr(0, 8)) == "VERSION:") Version = L.substr(8);
  const bool V4 = Version == "4.0";
  if (Version != "3.0" && !V4) {
    Faults.push_back("VERSION is neither 3.0 nor 4.0: " + Version);
    // Without a known version there is no rule set to go by, so the content lines are not looked
    // at.
    return Faults;
  }
  if (V4 && Upper(Lines[1]) != "VERSION:4.0") Faults.push_back("VERSION does not follow BEGIN");
  int Versions = 0, FNs = 0, Ns = 0;
  for (std::size_t LineNo = 1; LineNo + 1 < Lines.size(); ++LineNo) {
    const std::string& L = Lines[LineNo];
    // Adds the start of the unfolded line, at most 100 characters, so that a long photo does not
    // flood the message.
    auto Fault = [&](const std::string& Why) { Faults.push_back(Why + ": " + L.substr(0, 100)); };
    // [group "."] name
    std::size_t P = 0;
    while (P < L.size() && (Alpha(L[P]) || Digit(L[P]) || L[P] == '-')) ++P;
    std::string Group, Name = Upper(L.substr(0, P));
    // What was read so far was a group: in "item1.TEL:" the first scan gives ITEM1, the second
    // TEL.
    if (P < L.size() && L[P] == '.') {
      Group = Name;
      const std::size_t Start = ++P;
      while (P < L.size() && (Alpha(L[P]) || Digit(L[P]) || L[P] == '-')) ++P;
      Name = Upper(L.substr(Start, P - Start));
    }
    if (Name.empty()) {
      Fault("no property name");
      continue;
    }
    std::vector<TParam> Params;
    std::string Why;
    // On success P stands at the value. On a fault the value's start is unknown, so the line is
    // skipped and not counted below: a broken FN line can also bring "no FN line".
    if (!ReadParams(L, P, Params, Why)) {
      Fault(Why);
      continue;
    }
    // A view into L, valid because Lines no longer changes in this loop.
    const std::string_view Value = std::string_view(L).substr(P);
    for (char C : Value)
      if (static_cast<unsigned char>(C) < 0x20 && C != '\t') {
        Fault("control character in the value");
        break;
      }
    const bool X = Name.size() > 2 && Name[0] == 'X' && Name[1] == '-';
    if (Name == "VERSION") ++Versions;
    if (Name == "FN") ++FNs;
    if (Name == "N") ++Ns;
    if (!X) {
      // A name of the wrong version does not end the checks; its parameters and value are still
      // examined below.
      const bool In = V4 ? Properties40().count(Name) > 0 : Properties30().count(Name) > 0;
      if (!In) {
        const bool Other = V4 ? Properties30().count(Name) > 0 : Properties40().count(Name) > 0;
        Fault(Other ? (V4 ? "property of vCard 3.0 only" : "property of vCard 4.0 only")
                    : "not a property of this version");
      }
    }

    // Parameters per version.
    std::string ValueType, Encoding;
    bool MediaTyped = false;
    for (const TParam& Pa : Params) {
      const std::string& N = Pa.Name;
      // Upper case, so that "VALUE=uri" and "VALUE=URI" are treated alike. Only the first value is
      // taken.
      const std::string V0 = Pa.Values.empty() ? std::string() : Upper(Pa.Values[0]);
      if (N == "CHARSET") Fault("CHARSET parameter (vCard 2.1 syntax)");
      if (N == "ENCODING") {
        if (V4) Fault("ENCODING parameter in vCard 4.0");
        else if (V0 != "B") Fault("ENCODING other than b in vCard 3.0");
        Encoding = V0;
      }
      if (N == "VALUE") {
        ValueType = V0;
        static const std::set<std::string_view> T40 = {"TEXT", "URI", "DATE", "TIME", "DATE-TIME",
                                                       "DATE-AND-OR-TIME", "TIMESTAMP", "BOOLEAN", "INTEGER",
                                                       "FLOAT", "UTC-OFFSET", "LANGUAGE-TAG"};
        static const std::set<std::string_view> T30 = {"URI", "TEXT", "DATE", "TIME", "DATE-TIME", "INTEGER",
                                                       "BOOLEAN", "FLOAT", "BINARY", "PHONE-NUMBER",
                                                       "UTC-OFFSET", "VCARD"};
        // Extension value types are accepted under either version.
        const bool XType = V0.size() > 2 && V0[0] == 'X' && V0[1] == '-';
        if (!XType && !(V4 ? T40 : T30).count(V0)) Fault("VALUE=" + V0 + " is not a value type of this version");
      }
      if (N == "TYPE")
        for (const std::string& T : Pa.Values)
          if (!Token(T)) Fault("TYPE value \"" + T + "\" is not a token");
      if (V4 && N == "PREF") {
        // The order matters: std::stoi throws on text without digits and on numbers too large, and
        // the first two tests rule out both. "100" passes; "0", "101" and "1000" do not.
        const bool Ok = AllDigits(V0) && V0.size() <= 3 && std::stoi(V0) >= 1 && std::stoi(V0) <= 100;
        if (!Ok) Fault("PREF is not 1..100");
      }
      if (V4 && N == "LABEL" && Name != "ADR") Fault("LABEL parameter on a property other than ADR");
      if (V4 && N == "MEDIATYPE") MediaTyped = true;
      if (V4 && N == "MEDIATYPE" && Pa.Values.size() == 1 && Pa.Values[0].find('/') == std::string::npos)
        Fault("MEDIATYPE is not type/subtype");
      if (Pa.Values.size() > 1 && N != "TYPE" && N != "SORT-AS" && N != "PID" && !(N.size() > 2 && N[0] == 'X'))
        if (V4 && (N == "PREF" || N == "VALUE" || N == "LANGUAGE" || N == "ALTID" || N == "MEDIATYPE"))
          Fault("parameter " + N + " with several values");
    }
    (void)MediaTyped;
    // Its name, parameters and control characters have been checked by now.
    if (X) continue;  // an extension property's value is its own

    // Values.
    const bool Binary = !V4 && Encoding == "B";
    if (Name == "N" || Name == "ADR" || Name == "ORG") {
      // Whether bare commas may separate items within a component: for N in both versions, for ADR
      // only in 4.0, for ORG in neither.
      const bool List = Name == "N" || (V4 && Name == "ADR");
      if (const std::string F = TextFault(Value, true, List); !F.empty()) Fault(F);
      // Counts components as unescaped semicolons plus one: "Doe;John;;;" has four, hence five
      // parts. The character after a backslash is skipped so that an escaped semicolon does not
      // count. ORG may have any number.
      std::size_t Parts = 1;
      for (std::size_t I = 0; I < Value.size(); ++I) {
        if (Value[I] == '\\') ++I;
        else if (Value[I] == ';') ++Parts;
      }
      if (Name == "N" && Parts != 5) Fault("N without its five components");
      if (Name == "ADR" && Parts != 7) Fault("ADR without its seven components");
    } else if (Name == "GENDER") {
      // Without a semicolon, find gives npos and the whole value is the sex. It may be empty, as
      // in ";text".
      const std::string Sex = Upper(Value.substr(0, Value.find(';')));
      if (!Sex.empty() && Sex != "M" && Sex != "F" && Sex != "O" && Sex != "N" && Sex != "U")
        Fault("GENDER sex is not M, F, O, N or U");
      if (const std::string F = TextFault(Value, true, false); !F.empty()) Fault(F);
    } else if (Name == "CATEGORIES" || Name == "NICKNAME") {
      if (const std::string F = TextFault(Value, false, true); !F.empty()) Fault(F);
    } else if (Name == "FN" || Name == "NOTE" || Name == "TITLE" || Name == "ROLE" || Name == "LABEL" ||
               Name == "MAILER" || Name == "SORT-STRING" || Name == "CLASS" || Name == "EMAIL" ||
               Name == "PRODID" || Name == "EXPERTISE" || Name == "HOBBY" || Name == "INTEREST" ||
               Name == "BIRTHPLACE" || Name == "DEATHPLACE" || Name == "NAME" ||
               (Name == "TEL" && ValueType != "URI") || (Name == "TZ" && V4 && ValueType.empty())) {
      // A value declared as another type is not held to the text rules.
      if (ValueType.empty() || ValueType == "TEXT")
        if (const std::string F = TextFault(Value, false, false); !F.empty()) Fault(F);
    } else if (Name == "URL" || Name == "IMPP" || Name == "FBURL" || Name == "CALURI" || Name == "CALADRURI" ||
               Name == "SOURCE" || Name == "MEMBER" || (Name == "TEL" && ValueType == "URI") ||
               (Name == "GEO" && V4) || (Name == "RELATED" && ValueType != "TEXT")) {
      if (const std::string F = URIFault(Value); !F.empty()) Fault(F);
    } else if (Name == "PHOTO" || Name == "LOGO" || Name == "SOUND" || Name == "KEY") {
      // Binary is set only for 3.0 with ENCODING=b. Otherwise 4.0 expects a URI unless VALUE=text
      // is given, while 3.0 needs an explicit VALUE=uri; a 3.0 KEY without VALUE passes as it is.
      if (Binary) {
        if (const std::string F = Base64Fault(Value); !F.empty()) Fault(F);
      } else if (V4 ? ValueType != "TEXT" : ValueType == "URI") {
        if (const std::string F = URIFault(Value); !F.empty()) Fault(F);
      } else if (!V4 && !(Name == "KEY" && ValueType.empty())) {
        Fault("value is neither binary (ENCODING=b) nor a URI");
      }
    } else if (Name == "BDAY" || Name == "ANNIVERSARY" || Name == "DEATHDATE") {
      // VALUE=text lifts the date rules, so "circa 1800" passes with it.
      if (ValueType != "TEXT" && !(V4 ? Date40(Value, false) : Date30(Value)))
        Fault("not a date of this version");
    } else if (Name == "REV") {
      // The versions differ here: 3.0 also takes a date alone, 4.0 insists on date and time.
      if (!(V4 ? Date40(Value, true) : Date30(Value))) Fault("not a time stamp of this version");
    } else if (Name == "GEO") {
      // Only 3.0 gets here, as a 4.0 GEO was checked as a URI above. "37.386;-122.083" passes.
      const std::size_t Semi = Value.find(';');
      auto Float = [](std::string_view F) {
        if (!F.empty() && (F[0] == '+' || F[0] == '-')) F.remove_prefix(1);
        const std::size_t Dot = F.find('.');
        // Digits are needed on both sides of a dot, so "5." and ".5" are refused, and a second dot
        // fails as a non-digit.
        return AllDigits(F.substr(0, Dot)) && (Dot == std::string_view::npos || AllDigits(F.substr(Dot + 1)));
      };
      if (Semi == std::string_view::npos || !Float(Value.substr(0, Semi)) || !Float(Value.substr(Semi + 1)))
        Fault("GEO is not two floats separated by ';'");
    } else if (Name == "TZ" && !V4 && ValueType.empty()) {
      // The length test guards the fixed positions that follow: sign, two digits, colon, two
      // digits, as in "-05:00".
      const bool Ok = Value.size() == 6 && (Value[0] == '+' || Value[0] == '-') && AllDigits(Value.substr(1, 2)) &&
                      Value[3] == ':' && AllDigits(Value.substr(4, 2));
      if (!Ok) Fault("TZ is not a UTC offset of vCard 3.0");
    } else if (Name == "KIND") {
      if (!Token(Value)) Fault("KIND is not a token");
    }
  }
  // The counts cover only lines whose parameters could be read. FN may repeat in both versions; N
  // must occur exactly once in 3.0 and is not counted against a 4.0 card.
  if (Versions != 1) Faults.push_back("not exactly one VERSION line");
  if (FNs < 1) Faults.push_back("no FN line");
  if (!V4 && Ns != 1) Faults.push_back("vCard 3.0 without exactly one N line");
  return Faults;
}

}  // namespace testsupport

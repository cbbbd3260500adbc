#pragma once
// The two contact corpora of the migration benchmarks.
//
// Short cards: eight properties of a 3.0 card, about 230 bytes.
//
// Real-shaped cards, the way address books export them: every third a 2.1
// card of a desktop client (quoted-printable Latin-1 names, addresses and
// notes with soft line breaks, WORK/HOME type words, three e-mails, five
// phones, a label, X- properties); the others 3.0 cards of a phone or a Mac
// (item groups with their labels, escaped commas and semicolons, a folded
// note, IMPP, related names and dates, UID, REV). Every second card has a
// JPEG photo of 5-50 KB in base64, wrapped as each version wraps it. 20-40
// properties a card. The cards are the same on every run (seeded by index).

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "Components/Lib/Base64.h"

namespace benchcorpus {

enum TCorpus { kShortCards = 0, kRealCards = 1, kCSVLines = 2 };

inline const char* CorpusName(int Corpus) {
  return Corpus == kRealCards ? "real" : Corpus == kCSVLines ? "csv" : "short";
}

/// Pellomar's input: a header, then Count contacts of alice@example.com
/// (owner; e-mail; given name; surname; display name), the short cards'
/// names.
inline std::string CSVFile(int Count) {
  std::string R = "Owner;Email;Given;Surname;Display\r\n";
  for (int I = 0; I < Count; ++I) {
    const std::string N = std::to_string(I);
    R += "alice@example.com;jane" + N + "@example.net;Jane;Contact" + N + ";Dr. Jane Q. Contact" + N + "\r\n";
  }
  return R;
}

inline std::string ShortCard(int I) {
  const std::string N = std::to_string(I);
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Contact" + N + ";Jane;Q.;Dr.;\r\nFN:Dr. Jane Q. Contact" + N +
         "\r\nEMAIL;TYPE=INTERNET:jane" + N + "@example.net\r\nTEL;TYPE=CELL:+1 555 " + N +
         "\r\nORG:Example Widgets Ltd;Research\r\nTITLE:Engineer\r\nNOTE:Met at the conference\r\nEND:VCARD\r\n";
}

/// A 3.0 content line folded at 75 octets (continuations start with a blank).
inline std::string Fold30(const std::string& Line) {
  std::string R;
  R.reserve(Line.size() + Line.size() / 74 * 3 + 2);
  size_t P = 0;
  size_t Width = 75;
  while (Line.size() - P > Width) {
    R.append(Line, P, Width);
    R += "\r\n ";
    P += Width;
    Width = 74;
  }
  R.append(Line, P, std::string::npos);
  return R + "\r\n";
}

/// JPEG-looking bytes of 5-50 KB for card I, in base64.
inline std::string PhotoBase64(std::mt19937& Rng) {
  std::string Bytes = "\xFF\xD8\xFF\xE0";
  const size_t Size = 5000 + Rng() % 45001;
  Bytes.reserve(Size + 4);
  while (Bytes.size() < Size + 4) Bytes.push_back(static_cast<char>(Rng() & 0xFF));
  return Base64::Base64Encode(Bytes);
}

inline std::string RealCard(int I) {
  std::mt19937 Rng(static_cast<uint32_t>(I) * 2654435761u + 17u);
  const std::string N = std::to_string(I);
  const bool Photo = I % 2 == 0;
  std::string C;
  if (I % 3 == 0) {
    C = "BEGIN:VCARD\r\nVERSION:2.1\r\n"
        "N;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:M=FCller" + N + ";J=F6rg;Karl;Dr.;\r\n"
        "FN;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:Dr. J=F6rg Karl M=FCller" + N + "\r\n"
        "NICKNAME:J\r\n"
        "ORG;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:B=FCro Schmidt GmbH;Vertrieb\r\n"
        "TITLE:Leiter\r\n"
        "TEL;WORK;VOICE:+49 30 1234" + N + "\r\nTEL;HOME;VOICE:+49 30 5678" + N + "\r\nTEL;CELL:+49 170 " + N +
        "\r\nTEL;WORK;FAX:+49 30 9999" + N + "\r\nTEL;PAGER:+49 160 " + N + "\r\n"
        "ADR;WORK;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:;;Hauptstra=DFe " + N +
        ";K=F6ln;NRW;50667;Deutschland\r\n"
        "LABEL;WORK;ENCODING=QUOTED-PRINTABLE:Hauptstrasse " + N + "=0D=0AK=F6ln 50667=0D=0ADeutschland\r\n"
        "ADR;HOME:;;Gartenweg " + N + ";Bonn;;53111;Deutschland\r\n"
        "EMAIL;PREF;INTERNET:joerg" + N + "@example.de\r\nEMAIL;INTERNET:j.mueller" + N +
        "@firma.example\r\nEMAIL;INTERNET:jm" + N + "@privat.example\r\n"
        "URL;WORK:http://www.example.de/~jm" + N + "\r\nURL;HOME:http://home.example/" + N + "\r\n"
        "BDAY:19720415\r\nX-ANNIVERSARY:19990612\r\nX-MS-SPOUSE;CHARSET=ISO-8859-1:Anna\r\n"
        "X-MS-MANAGER:Herr Gro\xC3\x9F\r\nCATEGORIES:Gesch\xC3\xA4" "ftlich,VIP\r\n"
        "NOTE;ENCODING=QUOTED-PRINTABLE:Getroffen auf der Messe=0D=0AZweite Zeile mit Umlauten =E4=F6=FC und "
        "einem sehr langen=\r\n Text, der weich umbrochen wird=0D=0ADritte Zeile\r\n"
        "X-WAB-GENDER:2\r\nREV:20230412T101500Z\r\n";
    if (Photo) {
      const std::string B = PhotoBase64(Rng);
      C += "PHOTO;TYPE=JPEG;ENCODING=BASE64:\r\n";
      for (size_t P = 0; P < B.size(); P += 76) C += " " + B.substr(P, 76) + "\r\n";
      C += "\r\n";
    }
    return C + "END:VCARD\r\n";
  }
  char UID[64];
  std::snprintf(UID, sizeof UID, "%08x-1234-4abc-9def-%012llx", static_cast<unsigned>(I),
                static_cast<unsigned long long>(I) * 7919ull);
  std::string Months;
  for (int K = 0; K < 30; ++K) Months += K ? " enero" : "enero";
  C = "BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//Apple Inc.//Mac OS X 10.15.7//EN\r\n"
      "N:Garc\xC3\xAD" "a" + N + ";Mar\xC3\xAD" "a;Luisa;Sra.;PhD\r\n"
      "FN:Sra. Mar\xC3\xAD" "a Luisa Garc\xC3\xAD" "a" + N + " PhD\r\nNICKNAME:Malu\r\n"
      "ORG:Ejemplo S.A.;Ventas;Norte\r\nTITLE:Directora\r\nROLE:Gesti\xC3\xB3n\r\n"
      "item1.EMAIL;type=INTERNET;type=pref:maria" + N + "@example.es\r\nitem1.X-ABLabel:_$!<Other>!$_\r\n"
      "EMAIL;type=INTERNET;type=WORK:m.garcia" + N + "@ejemplo.example\r\n"
      "EMAIL;type=INTERNET;type=HOME:malu" + N + "@home.example\r\n"
      "TEL;type=CELL;type=VOICE;type=pref:+34 600 " + N + "\r\nTEL;type=WORK;type=VOICE:+34 91 555 " + N +
      "\r\nTEL;type=HOME;type=VOICE:+34 91 444 " + N + "\r\nTEL;type=WORK;type=FAX:+34 91 333 " + N + "\r\n"
      "item2.TEL:+34 91 222 " + N + "\r\nitem2.X-ABLabel:Asistente\r\n"
      "item3.ADR;type=WORK;type=pref:;;Calle Mayor " + N + "\\nPlanta 3;Madrid;Madrid;28013;Espa\xC3\xB1" "a\r\n"
      "item3.X-ABADR:es\r\n"
      "item4.ADR;type=HOME:;;Avenida del Sol " + N + ";Sevilla;;41001;Espa\xC3\xB1" "a\r\nitem4.X-ABADR:es\r\n"
      "item5.URL;type=pref:https\\://www.ejemplo.example/" + N + "\r\nitem5.X-ABLabel:_$!<HomePage>!$_\r\n"
      "item6.X-ABRELATEDNAMES;type=pref:Pedro" + N + "\r\nitem6.X-ABLabel:_$!<Spouse>!$_\r\n"
      "item7.X-ABDATE;type=pref:2005-06-18\r\nitem7.X-ABLabel:_$!<Anniversary>!$_\r\n"
      "X-SOCIALPROFILE;type=twitter:https://twitter.com/malu" + N + "\r\n"
      "IMPP;X-SERVICE-TYPE=Jabber;type=HOME;type=pref:xmpp:malu" + N + "@jabber.example\r\n"
      "BDAY;value=date:1985-03-0" + std::to_string(1 + I % 9) + "\r\nCATEGORIES:Trabajo,Clientes\r\n" +
      Fold30("NOTE:Conocida en la feria de Barcelona\\, hablamos del proyecto " + N + "\\; seguimiento en " +
             Months + "\\nSegunda l\xC3\xADnea") +
      "X-PHONETIC-FIRST-NAME:Maria\r\nX-PHONETIC-LAST-NAME:Garsia\r\nUID:" + UID +
      "\r\nREV:2023-04-12T10:15:00Z\r\n";
  if (Photo) C += Fold30("PHOTO;ENCODING=b;TYPE=JPEG:" + PhotoBase64(Rng));
  return C + "END:VCARD\r\n";
}

inline std::string CorpusCard(int Corpus, int I) { return Corpus == kRealCards ? RealCard(I) : ShortCard(I); }

}  // namespace benchcorpus

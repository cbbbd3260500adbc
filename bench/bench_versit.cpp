// Versit benchmark: a generated corpus of 10,000 varied vCards (versions
// 2.1, 3.0 and 4.0; quoted-printable with CHARSET, folded lines, base64
// photos, item groups, X- properties) parsed into the contact object and
// written back, beside the bare parser alone and a bare content-line
// splitter (unfold, split name, parameters and value) in the same run, and
// the object's parse and write apart, and both again on each kind of card
// alone.
// Throughput is reported in MB/s of vCard text read.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/Base64.h"
#include "versit/VersitCard.h"
#include "versit/VersitTypes.h"

namespace {

constexpr int kCards = 10000;

std::string Fold(const std::string& Line) {
  std::string R;
  for (std::size_t P = 0; P < Line.size(); P += 74) {
    if (P) R += "\r\n ";
    R.append(Line, P, 74);
  }
  return R + "\r\n";
}

std::string MakeCard(std::mt19937& Rng, int N) {
  static const char* const Given[] = {"Anna", "J\xC3\xB6rg", "Li", "Mar\xC3\xAD" "a", "Olu", "Sven"};
  static const char* const Family[] = {"Schmidt", "M\xC3\xBCller", "Wang", "Garc\xC3\xAD" "a", "Okafor"};
  std::string G = Given[Rng() % 6], F = Family[Rng() % 5];
  std::string Num = std::to_string(N);
  std::string C;
  switch (N % 3) {
    case 0:  // 2.1 with quoted-printable Latin-1
      C = "BEGIN:VCARD\r\nVERSION:2.1\r\n"
          "N;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:M=FCller" + Num + ";J=F6rg;;;\r\n"
          "FN;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:J=F6rg M=FCller " + Num + "\r\n"
          "TEL;WORK;VOICE:+49-30-" + Num + "\r\nTEL;CELL:+49-170-" + Num + "\r\n"
          "EMAIL;INTERNET:user" + Num + "@example.de\r\n"
          "ADR;HOME;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:;;Hauptstra=DFe " + Num +
          ";K=F6ln;;50667;Deutschland\r\n"
          "NOTE;ENCODING=QUOTED-PRINTABLE:Line one=0D=0ALine two with a soft=\r\n break\r\n"
          "END:VCARD\r\n";
      break;
    case 1: {  // 3.0 with item groups, folded note, sometimes a photo
      C = "BEGIN:VCARD\r\nVERSION:3.0\r\nN:" + F + ";" + G + ";;;\r\nFN:" + G + " " + F + "\r\n"
          "ORG:Example Corp " + Num + ";Sales\r\nTITLE:Manager\r\n"
          "item1.EMAIL;type=INTERNET;type=pref:" + G.substr(0, 2) + Num + "@example.com\r\n"
          "item1.X-ABLabel:_$!<Other>!$_\r\n"
          "TEL;TYPE=WORK,VOICE:+1-555-" + Num + "\r\nTEL;TYPE=CELL:+1-555-9" + Num + "\r\n"
          "ADR;TYPE=WORK:;;" + Num + " Main Street;Springfield;IL;62701;USA\r\n"
          "BDAY:1980-0" + std::to_string(1 + N % 9) + "-15\r\n" +
          Fold("NOTE:" + std::string(200 + Rng() % 400, 'n') + "\\, with escapes\\; here") +
          "X-CUSTOM;X-FLAG=1:value " + Num + "\r\n";
      if (N % 10 == 1) {
        std::string Bytes(4000 + Rng() % 20000, '\0');
        for (char& B : Bytes) B = static_cast<char>(Rng());
        C += Fold("PHOTO;ENCODING=b;TYPE=JPEG:" + Base64::Base64Encode(Bytes));
      }
      C += "END:VCARD\r\n";
      break;
    }
    default:  // 4.0 with URIs and quoted parameters
      C = "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:" + G + " " + F + "\r\nN:" + F + ";" + G + ";;;\r\n"
          "TEL;VALUE=uri;TYPE=\"work,voice\";PREF=1:tel:+1-418-656-" + Num + ";ext=102\r\n"
          "EMAIL;TYPE=work:" + Num + "@example.org\r\nGEO:geo:46.772673,-71.282945\r\n"
          "URL;TYPE=home:http://example.org/" + Num + "\r\nLANG;PREF=1:fr\r\nTZ:-0500\r\n"
          "UID:urn:uuid:" + Num + "-4e5f\r\nEND:VCARD\r\n";
      break;
  }
  return C;
}

const std::vector<std::string>& Corpus() {
  static const std::vector<std::string> Cards = [] {
    std::mt19937 Rng(2024);
    std::vector<std::string> R;
    R.reserve(kCards);
    for (int i = 0; i < kCards; ++i) R.push_back(MakeCard(Rng, i));
    return R;
  }();
  return Cards;
}

int64_t CorpusBytes() {
  int64_t N = 0;
  for (const std::string& C : Corpus()) N += static_cast<int64_t>(C.size());
  return N;
}

/// The bare splitter: unfold, then split each content line into name,
/// parameters and value (no unescaping, no decoding).
struct TBareLine {
  std::string_view Name;
  std::vector<std::string_view> Params;
  std::string_view Value;
};

// (Kept at the start of a cache line, out of line: otherwise where its
// loops land moves with the size of the code linked before it, and its
// time with that by up to a sixth from one build to the next.)
__attribute__((noinline, aligned(64))) std::size_t BareSplit(std::string_view Text, std::string& Unfolded,
                                                             std::vector<TBareLine>& Lines) {
  Unfolded.clear();
  Unfolded.reserve(Text.size());
  for (std::size_t i = 0; i < Text.size(); ++i) {
    char c = Text[i];
    if (c == '\r') continue;
    if (c == '\n' && i + 1 < Text.size() && (Text[i + 1] == ' ' || Text[i + 1] == '\t')) {
      ++i;
      continue;
    }
    Unfolded += c;
  }
  Lines.clear();
  std::string_view U(Unfolded);
  std::size_t P = 0;
  while (P < U.size()) {
    std::size_t E = U.find('\n', P);
    if (E == std::string_view::npos) E = U.size();
    std::string_view L = U.substr(P, E - P);
    P = E + 1;
    if (L.empty()) continue;
    TBareLine B;
    std::size_t Colon = std::string_view::npos;
    bool Quote = false;
    std::size_t Seg = 0;
    bool NameDone = false;
    for (std::size_t k = 0; k < L.size(); ++k) {
      char c = L[k];
      if (c == '"') Quote = !Quote;
      if (Quote || (c != ';' && c != ':')) continue;
      if (!NameDone) {
        B.Name = L.substr(0, k);
        NameDone = true;
      } else {
        B.Params.push_back(L.substr(Seg, k - Seg));
      }
      Seg = k + 1;
      if (c == ':') {
        Colon = k;
        break;
      }
    }
    if (Colon == std::string_view::npos) {
      B.Name = L;
    } else {
      B.Value = L.substr(Colon + 1);
    }
    Lines.push_back(std::move(B));
  }
  return Lines.size();
}

void BM_BareSplitter(benchmark::State& State) {
  const auto& Cards = Corpus();
  std::string Buf;
  std::vector<TBareLine> Lines;
  for (auto _ : State) {
    std::size_t N = 0;
    for (const std::string& C : Cards) N += BareSplit(C, Buf, Lines);
    benchmark::DoNotOptimize(N);
  }
  State.SetBytesProcessed(State.iterations() * CorpusBytes());
}

void BM_ParserOnly(benchmark::State& State) {
  const auto& Cards = Corpus();
  for (auto _ : State) {
    std::size_t N = 0;
    for (const std::string& C : Cards) {
      VersitTypes::TVersitParser P;
      P.SetVersit(C);
      N += P.Data.Items.size();
    }
    benchmark::DoNotOptimize(N);
  }
  State.SetBytesProcessed(State.iterations() * CorpusBytes());
}

void BM_ParserParseAndWrite(benchmark::State& State) {
  const auto& Cards = Corpus();
  for (auto _ : State) {
    std::size_t N = 0;
    for (const std::string& C : Cards) {
      VersitTypes::TVersitParser P;
      P.SetVersit(C);
      N += P.GetVersit().size();
    }
    benchmark::DoNotOptimize(N);
  }
  State.SetBytesProcessed(State.iterations() * CorpusBytes());
}

void BM_vCardParseAndWrite(benchmark::State& State) {
  const auto& Cards = Corpus();
  for (auto _ : State) {
    std::size_t N = 0;
    for (const std::string& C : Cards) {
      VersitUnit::TvCard V;
      V.SetVersit(C);
      N += V.GetVersit(true).size();
    }
    benchmark::DoNotOptimize(N);
  }
  State.SetBytesProcessed(State.iterations() * CorpusBytes());
}

/// The object's two halves apart: parsing into the fields only, and
/// writing from fields read once before the timing.
void BM_vCardParseOnly(benchmark::State& State) {
  const auto& Cards = Corpus();
  for (auto _ : State) {
    std::size_t N = 0;
    for (const std::string& C : Cards) {
      VersitUnit::TvCard V;
      V.SetVersit(C);
      N += V.Data.Items.size();
    }
    benchmark::DoNotOptimize(N);
  }
  State.SetBytesProcessed(State.iterations() * CorpusBytes());
}

void BM_vCardWriteOnly(benchmark::State& State) {
  const auto& Cards = Corpus();
  std::vector<std::unique_ptr<VersitUnit::TvCard>> Read;
  Read.reserve(Cards.size());
  for (const std::string& C : Cards) {
    Read.push_back(std::make_unique<VersitUnit::TvCard>());
    Read.back()->SetVersit(C);
  }
  for (auto _ : State) {
    std::size_t N = 0;
    for (auto& V : Read) N += V->GetVersit(true).size();
    benchmark::DoNotOptimize(N);
  }
  State.SetBytesProcessed(State.iterations() * CorpusBytes());
}

/// The corpus by kind of card, as MakeCard makes them: 0 the 2.1 cards,
/// 1 the 3.0 cards without a photo, 2 the 4.0 cards, 3 the 3.0 cards with
/// a photo; the splitter and the object's parse and write on each alone.
bool OfKind(int N, int64_t Kind) {
  const bool Photo = N % 3 == 1 && N % 10 == 1;
  return Kind == 3 ? Photo : Kind == 1 ? N % 3 == 1 && !Photo : N % 3 == Kind;
}

int64_t KindBytes(int64_t Kind) {
  int64_t N = 0;
  for (int I = 0; I < kCards; ++I)
    if (OfKind(I, Kind)) N += static_cast<int64_t>(Corpus()[I].size());
  return N;
}

void BM_BareSplitterByKind(benchmark::State& State) {
  const auto& Cards = Corpus();
  std::string Buf;
  std::vector<TBareLine> Lines;
  for (auto _ : State) {
    std::size_t N = 0;
    for (int I = 0; I < kCards; ++I)
      if (OfKind(I, State.range(0))) N += BareSplit(Cards[I], Buf, Lines);
    benchmark::DoNotOptimize(N);
  }
  State.SetBytesProcessed(State.iterations() * KindBytes(State.range(0)));
}

void BM_vCardParseAndWriteByKind(benchmark::State& State) {
  const auto& Cards = Corpus();
  for (auto _ : State) {
    std::size_t N = 0;
    for (int I = 0; I < kCards; ++I) {
      if (!OfKind(I, State.range(0))) continue;
      VersitUnit::TvCard V;
      V.SetVersit(Cards[I]);
      N += V.GetVersit(true).size();
    }
    benchmark::DoNotOptimize(N);
  }
  State.SetBytesProcessed(State.iterations() * KindBytes(State.range(0)));
}

/// The share of the bare splitter measured in pairs: each round times one
/// pass of the splitter and, right after it, one pass of the object over
/// the same corpus, so a change in the host's speed between rounds moves
/// both halves of a pair alike. Reports the median, lowest and highest of
/// the rounds' shares (the splitter's time over the object's).
void BM_vCardShareOfSplitter(benchmark::State& State) {
  using Clock = std::chrono::steady_clock;
  const auto& Cards = Corpus();
  std::string Buf;
  std::vector<TBareLine> Lines;
  std::vector<double> Shares;
  for (auto _ : State) {
    std::size_t N = 0;
    const auto T0 = Clock::now();
    for (const std::string& C : Cards) N += BareSplit(C, Buf, Lines);
    const auto T1 = Clock::now();
    for (const std::string& C : Cards) {
      VersitUnit::TvCard V;
      V.SetVersit(C);
      N += V.GetVersit(true).size();
    }
    const auto T2 = Clock::now();
    benchmark::DoNotOptimize(N);
    Shares.push_back(std::chrono::duration<double>(T1 - T0).count() /
                     std::chrono::duration<double>(T2 - T1).count());
  }
  std::sort(Shares.begin(), Shares.end());
  if (Shares.empty()) return;
  State.counters["share_median"] = Shares[Shares.size() / 2];
  State.counters["share_low"] = Shares.front();
  State.counters["share_high"] = Shares.back();
}

}  // namespace

BENCHMARK(BM_BareSplitter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParserOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParserParseAndWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vCardParseAndWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vCardParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vCardWriteOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vCardShareOfSplitter)->Iterations(31)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSplitterByKind)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vCardParseAndWriteByKind)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

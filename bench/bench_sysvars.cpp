// System variable benchmark: a 40-line responder template naming 20
// variables (headers of the message, envelope, recipients, spam results)
// expanded for one message per iteration, beside a bare std::string
// find-and-replace of the same 20 names with values worked out beforehand
// (so the baseline reads no file and decodes nothing). Counters give
// templates per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"
#include "filters/SystemVariableUnit.h"
#include "smtp/SMTPUnitRecord.h"

namespace {

namespace fs = std::filesystem;

// Prepares one mail with its envelope and spam results, then times filling a template through
// HandleResponseString and through plain find-and-replace. Both benchmarks share a single
// TBenchMessage, made on the first call of Message(), which also sets process-wide state such as
// the install path and the mail server settings. The plain run gets its values from
// HandleResponseString beforehand, so both put in the same texts. The template takes the names
// below in order.
const char* const kNames[20] = {"from",          "to",           "subject",        "from_email",  "from_name",
                                "to_email",      "to_name",      "sender",         "sender_email", "recipient",
                                "recipient_email", "current_recipient", "message-id", "from_domain", "to_domain",
                                "spamhits",      "spamprobability", "size",        "virusname",   "temp"};

// Owns the temporary folder: the constructor creates it and the destructor removes it with the
// mail file inside.
struct TBenchMessage {
  std::string Root, File, Template;
  std::unique_ptr<SMTPUnit::TSMTPConnection> R;
  TBenchMessage() {
    CommandUnit::InitCommandUnit();
    // A writable array, because mkdtemp replaces the six X characters in place with the name it
    // chose.
    char Tmpl[] = "/tmp/bench_sysvars_XXXXXX";
    Root = std::string(::mkdtemp(Tmpl)) + "/";
    CommandUnit::InstallPath = Root;
    // Clears the whole settings record, so the limit on the next line has to be set after it.
    std::memset(static_cast<void*>(&StructureUnit::MailServer), 0, sizeof StructureUnit::MailServer);
    StructureUnit::MailServer.AntiSpam.SpamAssassinMaxScore = 1000;
    File = Root + "m.eml";
    // The stream is a temporary that is closed at the end of this statement, so the file is
    // complete before the connection is given its name. From and Subject hold encoded words in two
    // character sets, and the Subject is folded over two lines.
    std::ofstream(File, std::ios::binary)
        << "Received: from mx.example.net\r\n\tby mail.example.com; Thu, 17 Dec 2026 10:00:00 +0100\r\n"
           "From: =?ISO-8859-1?Q?J=F6rg_M=FCller?= <joerg@example.net>\r\n"
           "To: \"Jane Doe\" <jane@example.com>, Bob <bob@other.org>\r\n"
           "Subject: =?UTF-8?B?R3Jvw59lIEdyw7zDn2Ug?=\r\n =?UTF-8?B?YXVzIE3DvG5jaGVu?=\r\n"
           "Message-Id: <bench@example.net>\r\n\r\n"
        << std::string(20000, 'x') << "\r\n";
    R = SMTPUnit::NewSMTPConnection();
    R->FileName.Assign(File);
    R->From.Assign("<joerg@example.net>");
    // Two entries, each closed by a semicolon. The count on the next line has to be kept in step
    // by hand.
    R->Recipient = "<jane@example.com>;<bob@other.org>;";
    R->Recipients = 2;
    R->SpamHits = 420;
    R->BayesianProb = 1234;
    R->Size = 20400;
    R->VirusName.Assign("none");
    R->Temp = "responder";
    for (int Line = 0; Line < 40; ++Line) {
      Template += "Line " + std::to_string(Line) + " of the reply";
      if (Line % 2 == 0) Template += std::string(" about %%") + kNames[Line / 2] + "%% here";
      Template += "\r\n";
    }
  }
  ~TBenchMessage() {
    // With an error code remove_all reports a failure instead of throwing out of the destructor.
    std::error_code EC;
    fs::remove_all(Root, EC);
  }
};

TBenchMessage& Message() {
  static TBenchMessage M;
  return M;
}

void BM_ExpandTemplate(benchmark::State& State) {
  auto& M = Message();
  for (auto _ : State) {
    std::string Out = SystemVariableUnit::HandleResponseString(*M.R, M.Template, true, false);
    benchmark::DoNotOptimize(Out);
  }
  State.counters["templates/s"] = benchmark::Counter(static_cast<double>(State.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExpandTemplate);

void BM_BareFindReplace(benchmark::State& State) {
  auto& M = Message();
  std::vector<std::pair<std::string, std::string>> Values;
  for (const char* N : kNames)
    Values.emplace_back(std::string("%%") + N + "%%",
                        SystemVariableUnit::HandleResponseString(*M.R, std::string("%%") + N + "%%", true, false));
  for (auto _ : State) {
    // Replacing alters the text, so each iteration starts from a new copy of the template.
    std::string Out = M.Template;
    // The search resumes behind the inserted value, so a value holding its own marker is not
    // expanded again. With a marker at 10 and a value of 5 characters it goes on at 15.
    for (const auto& [Item, Value] : Values)
      for (std::size_t P = Out.find(Item); P != std::string::npos; P = Out.find(Item, P + Value.size()))
        Out.replace(P, Item.size(), Value);
    benchmark::DoNotOptimize(Out);
  }
  State.counters["templates/s"] = benchmark::Counter(static_cast<double>(State.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareFindReplace);

}  // namespace

BENCHMARK_MAIN();

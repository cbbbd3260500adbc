#pragma once
// Python's email reading of a mailbox folder tree (data/mailbox/
// read_mailbox.py): one row per message file, sorted.

#include <string>
#include <vector>

#include "testsupport/PythonPeer.h"

namespace smtp_test {

struct TMailboxRow {
  std::string Folder, Form, MessageID, Subject, BodyHash;
};

inline std::vector<TMailboxRow> PythonReadsMailbox(const std::string& Folder) {
  std::vector<TMailboxRow> R;
  for (const std::string& L :
       testsupport::PythonOutputLines(std::string(TEST_DATA_DIR) + "/mailbox/read_mailbox.py", {Folder})) {
    std::vector<std::string> F;
    std::size_t Pos = 0;
    for (;;) {
      const std::size_t Tab = L.find('\t', Pos);
      F.push_back(L.substr(Pos, Tab == std::string::npos ? std::string::npos : Tab - Pos));
      if (Tab == std::string::npos) break;
      Pos = Tab + 1;
    }
    if (F.size() == 5) R.push_back({F[0], F[1], F[2], F[3], F[4]});
  }
  return R;
}

}  // namespace smtp_test
